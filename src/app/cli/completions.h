#pragma once
// The shell completions of the command line, written from the option table: the command words,
// every option, and the values of those whose values are a short list.

#include <string>
#include <string_view>

namespace vrx::app::cli {

// The completion script for "bash", "zsh" or "fish"; empty for another shell.
std::string CompletionScript(std::string_view shell);

}  // namespace vrx::app::cli
