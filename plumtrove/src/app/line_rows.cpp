// How a scroll-back line is laid out in rows: time stamp, marker or nick,
// the text wrapped under its hanging indent and the delivery mark.

#include "app/line_rows.hpp"

#include <algorithm>

#include "app/app.hpp"

#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

namespace {

namespace mod = pt_tui::modifier;
using spans::Span;
using spans::SpanRow;

// Turns one scroll-back line into styled rows ready to draw. `line_rows` picks a prefix and a text
// style by the kind of line, with `notice_marker` supplying both for notices, then measures the
// prefix and the delivery mark to find how much width is left for the text. The text is wrapped to
// that width, the first row takes the prefix, later rows take blanks of the indent's width, and
// the mark ends the last row. Widths must be measured before the prefix is moved into its row.
struct Marker {
    std::string_view text;
    pt_tui::Style mark;
    pt_tui::Style body;
};

Marker notice_marker(const ThemeStyles& s, NoticeLevel level) {
    switch (level) {
        case NoticeLevel::Info:
            return {"--", s.info, s.base};
        case NoticeLevel::Ok:
            return {"--", s.ok, s.ok};
        case NoticeLevel::Warn:
            return {"!", s.warn, s.warn};
        case NoticeLevel::Error:
            return {"!!", s.error, s.error};
        case NoticeLevel::Alert:
            return {"!!", s.alert, s.alert};
        case NoticeLevel::Arrival:
            return {"-->", s.ok, s.dim};
        case NoticeLevel::Departure:
            return {"<--", s.dim, s.dim};
        case NoticeLevel::Accent:
            return {"*", s.accent, s.accent};
    }
    // Reached only by a value outside the enumerators; it is drawn like Info.
    return {"--", s.info, s.base};
}

}  // namespace

std::vector<SpanRow> line_rows(const App& app, const Line& line, std::size_t width) {
    const ThemeStyles& styles = app.styles;
    const bool ascii = app.ascii;
    const std::string stamp = fmt::hhmm_local(line.time) + " ";
    const std::size_t stamp_w = safe::width(stamp);
    // A nick gets a third of the width, held between 6 and 24: width 60 gives 20, width 90 gives
    // 24 and width 12 gives 6.
    const std::size_t nick_max = std::min<std::size_t>(std::max<std::size_t>(width / 3, 6), 24);
    const std::string_view ellipsis = ascii ? "~" : "…";

    SpanRow prefix;
    pt_tui::Style text_style = styles.base;
    const std::string* text = nullptr;
    std::size_t hang = 0;
    auto nick_style = [&](bool own, bool mention, std::uint64_t color) {
        pt_tui::Style st = own ? styles.own_nick : styles.nick[color % 12];
        return mention ? st.add_modifier(mod::Underlined) : st;
    };
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, LineKind::Chat>) {
                prefix = {Span{stamp, styles.dim}, Span{"<", styles.dim},
                          Span{spans::cap_nick(k.nick, nick_max, ellipsis),
                               nick_style(k.own, k.mention, k.color)},
                          Span{"> ", styles.dim}};
                text_style = k.mention ? styles.mention : styles.base;
            } else if constexpr (std::is_same_v<K, LineKind::Action>) {
                prefix = {Span{stamp, styles.dim}, Span{"* ", styles.info},
                          Span{spans::cap_nick(k.nick, nick_max, ellipsis),
                               nick_style(k.own, k.mention, k.color)},
                          Span{" ", styles.base}};
                text_style = k.mention ? styles.mention : styles.base;
            } else if constexpr (std::is_same_v<K, LineKind::Notice>) {
                const Marker m = notice_marker(styles, k.level);
                prefix = {Span{stamp, styles.dim}, Span{str::cat(m.text, " "), m.mark}};
                text_style = m.body;
            } else {
                // These lines show no time; blanks as wide as a stamp keep their text clear of the
                // time column. Only this branch sets `hang`.
                prefix = {Span{std::string(stamp_w, ' '), styles.base}};
                text_style = k.dim ? styles.dim : styles.base;
                hang = k.hang;
            }
            text = &k.text;
        },
        line.kind.value);

    std::optional<Span> mark;
    if (line.delivery) {
        switch (line.delivery->state) {
            case dm::Delivery::State::Pending:
                mark = Span{ascii ? " [~]" : " …", styles.dim};
                break;
            case dm::Delivery::State::Delivered:
                mark = Span{ascii ? " [v]" : " ✓", styles.ok};
                break;
            case dm::Delivery::State::Failed:
                mark = Span{ascii ? " [x]" : " ✗", styles.error};
                break;
        }
    }
    const std::size_t m = mark ? safe::width(mark->text) : 0;
    std::size_t p = 0;
    for (const Span& s : prefix)
        p += safe::width(s.text);
    // Later rows align under the text only if the prefix leaves at least 10 columns. With width
    // 30, a prefix of 22 and a stamp of 6, 32 exceeds 30, so the indent falls back to 6.
    std::size_t indent = p + 10 <= width ? p : std::min(stamp_w, width / 3);
    // The first row carries the full prefix even when the indent was reduced, so the larger of the
    // two counts. The mark's width is taken off every row because the last row is not known until
    // the text is wrapped.
    const std::size_t used = std::max(p, indent) + m;
    // The comparison keeps the unsigned subtraction from wrapping round, and the floor of 8 keeps
    // some text per row on a very narrow screen, where a row may then be wider than `width`.
    const std::size_t wrap_w = std::max<std::size_t>(width > used ? width - used : 0, 8);

    std::vector<std::string> parts = safe::wrap(*text, wrap_w);
    // A hanging line: the first row as usual, the rest wrapped narrower
    // under its description column, while that leaves room to read.
    if (hang > 0 && parts.size() > 1 && indent == p && wrap_w >= hang + 20 &&
        std::string_view(*text).starts_with(parts[0])) {
        // Cutting by the first row's length is valid because the row was just checked to be a
        // literal start of the text. If only spaces remain, the search returns npos and `std::min`
        // turns that into removing them all.
        std::string_view rest = std::string_view(*text).substr(parts[0].size());
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        std::vector<std::string> tail = safe::wrap(rest, wrap_w - hang);
        parts.resize(1);
        parts.insert(parts.end(), std::make_move_iterator(tail.begin()),
                     std::make_move_iterator(tail.end()));
        indent += hang;
    }
    std::vector<SpanRow> rows;
    rows.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SpanRow r;
        if (i == 0) {
            r = std::move(prefix);
        } else {
            r.push_back(Span{std::string(indent, ' '), styles.base});
        }
        r.push_back(Span{std::move(parts[i]), text_style});
        rows.push_back(std::move(r));
    }
    if (mark)
        rows.back().push_back(std::move(*mark));
    return rows;
}

}  // namespace plumtrove::app
