#pragma once
// Test-case tables whose rows carry a `name`. RowName names each instance of a parameterised
// test after its row ("Table/UpperCaseWithTrailingText" rather than "Table/7"); PrintTo prints
// the row as that name, so that failures read "GetParam() = Challenge" rather than a dump of the
// row's bytes (bring it into the table's namespace with `using vrx::test::PrintTo;`).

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
