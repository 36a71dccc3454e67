#pragma once
// Names the instances of a parameterised test after the `name` field of their case, so that a
// failing row reads as "Table/UpperCaseWithTrailingText" instead of "Table/7".

#include <gtest/gtest.h>

#include <string>

namespace vrx::testing_support {

struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& param) const {
    return param.param.name;
  }
};

}  // namespace vrx::testing_support
