#!/bin/sh
# The Makefile picks ccache as the compiler launcher on a machine where its
# own set-up step installs ccache, so that the first build and every later
# one configure alike. Runs the real Makefile in a scratch folder with a fake
# set-up script (which "installs" ccache) and a fake cmake that records how
# it was called; PATH holds nothing else, so no real ccache is found.
set -eu
makefile=$1
make_exe=$(command -v make)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/src/scripts"
cp "$makefile" "$scratch/src/Makefile"
cat >"$scratch/src/scripts/install-deps.sh" <<SCRIPT
#!/bin/sh
[ -e "$scratch/bin/ccache" ] || /bin/ln -s /bin/true "$scratch/bin/ccache"
SCRIPT
cat >"$scratch/bin/cmake" <<SCRIPT
#!/bin/sh
echo "\$*" >>"$scratch/cmake.log"
SCRIPT
chmod +x "$scratch/src/scripts/install-deps.sh" "$scratch/bin/cmake"
(cd "$scratch/src" && PATH="$scratch/bin" "$make_exe" -s build JOBS=1 >/dev/null)
first=$(/usr/bin/head -n 1 "$scratch/cmake.log")
case "$first" in
  *-DCMAKE_CXX_COMPILER_LAUNCHER=ccache*) ;;
  *) echo "the first configure went without ccache: $first" >&2; exit 1 ;;
esac
echo ok
