#pragma once
// Test-case tables whose rows carry a `name`: the row prints as that name, so that failures and
// the ctest listing read "GetParam() = Challenge" rather than a dump of the row's bytes.
// Bring it into the table's namespace with `using test::PrintTo;`.

#include <concepts>
#include <ostream>
#include <string>

namespace vrx::test {

template <typename Case>
requires requires(const Case& c) {
  { c.name } -> std::convertible_to<std::string>;
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Names the instances of a parameterised test after their rows.
struct RowName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

}  // namespace vrx::test
