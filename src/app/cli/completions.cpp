/*
 * Builds a shell completion script as text, with one builder each for bash, zsh and fish behind
 * CompletionScript. All three walk the same OptionTable and kCommandWords, so an option or command
 * added there reaches every script. Each builder sorts options that take a value into those with
 * fixed choices, those that take a file and the rest, and writes that in its shell's own syntax.
 */
#include "app/cli/completions.h"

#include "app/cli/fleet_options.h"

namespace vrx::app::cli {

namespace {

// `text` inside single quotes, for bash and zsh ('\'' for a quote) or for fish (\').
std::string Quoted(std::string_view text, bool fish = false) {
  // The caller writes the surrounding quotes. For bash and zsh, device's becomes device'\''s; for
  // fish it becomes device\'s.
  std::string quoted;
  for (char c : text) {
    if (c == '\'')
      quoted += fish ? "\\'" : "'\\''";
    else
      quoted += c;
  }
  return quoted;
}

// A zsh option description or message: its brackets and colons escaped.
std::string ZshText(std::string_view text) {
  // In an _arguments specification brackets enclose the description and colons separate fields, so
  // literal ones need a backslash: "a: b" becomes "a\: b".
  std::string escaped;
  for (char c : Quoted(text)) {
    if (c == '[' || c == ']' || c == ':')
      escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The placeholder text in the table decides this, so renaming FILE or F there turns off file
// completion for that option.
bool TakesFile(const OptionEntry& option) {
  return option.value == "FILE" || option.value == "F";
}

// The separator goes before each name but the first, so an empty list gives an empty string.
std::string Words(auto&& names) {
  std::string words;
  for (std::string_view name : names)
    words += (words.empty() ? "" : " ") + std::string(name);
  return words;
}

// "status|upgrade|scan": a bash case pattern of the words.
std::string Alternatives(auto&& names) {
  std::string pattern;
  for (std::string_view name : names)
    pattern += (pattern.empty() ? "" : "|") + std::string(name);
  return pattern;
}

std::string Bash() {
  std::string options;
  std::string valueCases;
  std::string fileOptions;
  std::string otherValues;
  for (const OptionEntry& option : OptionTable()) {
    // A case pattern for both spellings, such as "--name|-n"; `options` holds the same spellings
    // separated by spaces, as compgen -W wants them.
    std::string names(option.name);
    if (option.shortName != 0)
      names += std::string("|-") + option.shortName;
    options += (options.empty() ? "" : " ") + std::string(option.name);
    if (option.shortName != 0)
      options += std::string(" -") + option.shortName;
    // An option without a value needs no case: the word after it is completed like any other.
    if (option.kind != OptionKind::Value)
      continue;
    // Fixed choices win over a file placeholder. Each such option gets its own case line for its
    // own words, while the other two groups share one pattern each.
    if (!option.choices.empty())
      valueCases += "    " + names + ") COMPREPLY=($(compgen -W '" + Quoted(option.choices) +
                    "' -- \"$cur\")); return ;;\n";
    else if (TakesFile(option))
      fileOptions += (fileOptions.empty() ? "" : "|") + names;
    else
      otherValues += (otherValues.empty() ? "" : "|") + names;
  }
  // The previous word is tested first, because an option's value must not be completed as an
  // option or command. Command words are offered only while none stands before the cursor. The
  // file and other-value patterns are written unconditionally, so the table must hold at least one
  // option of each sort.
  return "# bash completion for vrx-upgrade\n"
         "_vrx_upgrade() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} word\n"
         "  COMPREPLY=()\n"
         "  case $prev in\n" +
         valueCases + "    " + fileOptions +
         ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
         "    " +
         otherValues +
         ") return ;;\n"
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W '" +
         options +
         "' -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  for word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
         "    case $word in " +
         Alternatives(kCommandWords) +
         ") return ;; esac\n"
         "  done\n"
         "  COMPREPLY=($(compgen -W '" +
         Words(kCommandWords) +
         "' -- \"$cur\"))\n"
         "}\n"
         "complete -F _vrx_upgrade vrx-upgrade\n";
}

std::string Zsh() {
  std::string entries;
  for (const OptionEntry& option : OptionTable()) {
    std::string summary = "[" + ZshText(option.summary) + "]";
    std::string value;
    if (option.kind == OptionKind::Value) {
      // The form is ":message:action". A single space as the action means that a value is required
      // but nothing is suggested.
      value = ":" + ZshText(option.value) + ":";
      if (!option.choices.empty())
        value += "(" + std::string(option.choices) + ")";
      else if (TakesFile(option))
        value += "_files";
      else
        value += " ";
    }
    const std::string name(option.name);
    if (option.shortName != 0) {
      const std::string letter = std::string("-") + option.shortName;
      // The list in parentheses stops zsh from offering one spelling once the other is given. The
      // braces stand outside the quotes so that the shell expands them into one specification per
      // spelling.
      entries += "    '(" + letter + " " + name + ")'{" + letter + "," + name + "}'" + summary +
                 value + "' \\\n";
    } else {
      entries += "    '" + name + summary + value + "' \\\n";
    }
  }
  // compinit looks for #compdef on the first line, so nothing may precede it. The closing call
  // makes the first completion work, when zsh autoloads the file as the function's body.
  return "#compdef vrx-upgrade\n"
         "# zsh completion for vrx-upgrade\n"
         "_vrx-upgrade() {\n"
         "  _arguments \\\n" +
         entries + "    '1:command:(" + Words(kCommandWords) +
         ")' \\\n"
         "    '*:target: '\n"
         "}\n"
         "_vrx-upgrade \"$@\"\n";
}

std::string Fish() {
  // The bare -f turns file suggestions off for the whole command; options that take a file turn
  // them on again with -F.
  std::string lines =
      "# fish completion for vrx-upgrade\n"
      "complete -c vrx-upgrade -f\n"
      "complete -c vrx-upgrade -n 'not __fish_seen_subcommand_from " +
      Words(kCommandWords) + "' -a '" + Words(kCommandWords) + "'\n";
  for (const OptionEntry& option : OptionTable()) {
    // fish's -l takes the name without dashes, so each name in the table must begin with "--".
    std::string line = "complete -c vrx-upgrade -l " + std::string(option.name.substr(2));
    if (option.shortName != 0)
      line += std::string(" -s ") + option.shortName;
    if (option.kind == OptionKind::Value) {
      // -x: a value that is not a file; -r -F: a file.
      if (!option.choices.empty())
        line += " -x -a '" + Quoted(option.choices, true) + "'";
      else if (TakesFile(option))
        line += " -r -F";
      else
        line += " -x";
    }
    lines += line + " -d '" + Quoted(option.summary, true) + "'\n";
  }
  return lines;
}

}  // namespace

// Names are matched exactly. An empty result means an unsupported shell, since each builder
// returns some text.
std::string CompletionScript(std::string_view shell) {
  if (shell == "bash")
    return Bash();
  if (shell == "zsh")
    return Zsh();
  if (shell == "fish")
    return Fish();
  return "";
}

}  // namespace vrx::app::cli
