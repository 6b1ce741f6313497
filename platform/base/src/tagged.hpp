// Sum types as plain structs: a struct keeps its cases in one std::variant
// member named `value` and inherits Tagged<itself> for the questions every
// such type answers, so that callers write `cmd.is<Command::Join>()` and
// `ev.as<Event::Chat>()` instead of reaching into the variant:
//
//     struct Shape : pt_base::Tagged<Shape> {
//         struct Circle { double r; };
//         struct Square { double side; };
//         std::variant<Circle, Square> value;
//     };
//
// The base is empty and compares equal, so a defaulted operator== of the
// struct still compares only `value`. Overloaded builds a visitor from
// lambdas, for std::visit over such a `value`.
#pragma once

#include <cstddef>
#include <variant>

namespace pt_base {

template <class Self>
struct Tagged {
    // The case is a T.
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(self().value);
    }
    // The case if it is a T, else nullptr.
    template <class T>
    const T* as() const {
        return std::get_if<T>(&self().value);
    }
    template <class T>
    T* as() {
        return std::get_if<T>(&static_cast<Self&>(*this).value);
    }
    // The case's position in the order the cases are declared.
    std::size_t index() const { return self().value.index(); }

    bool operator==(const Tagged&) const = default;

  private:
    const Self& self() const { return static_cast<const Self&>(*this); }
};

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace pt_base
