// Every option of the command line's table is told where users and tools look for it: --help,
// the manual page's option lists, the Ansible role's variables and the three shells'
// completions, each completion loaded by its own shell.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/command_line.h"
#include "app/cli/fleet_options.h"
#include "support/named_case.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of a text that look like options: "--jobs", "-j".
std::set<std::string> OptionWords(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  auto flush = [&] {
    while (!word.empty() && word.back() == '-')
      word.pop_back();
    if (word.size() >= 2 && word[0] == '-' && word != "--")
      words.insert(word);
    word.clear();
  };
  for (char c : text) {
    if (c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (!word.empty() && c >= '0' && c <= '9'))
      word += c;
    else
      flush();
  }
  flush();
  return words;
}

std::vector<std::string> TableNames() {
  std::vector<std::string> names;
  for (const OptionEntry& option : OptionTable()) {
    names.emplace_back(option.name);
    if (option.shortName != 0)
      names.push_back(std::string("-") + option.shortName);
  }
  return names;
}

std::string Missing(const std::set<std::string>& offered) {
  std::string missing;
  for (const std::string& name : TableNames()) {
    if (!offered.contains(name))
      missing += " " + name;
  }
  return missing;
}

TEST(OptionTableTest, HelpHasAnOptionLineForEveryOption) {
  // Option lines start with the option: "  -j, --jobs N", "  --json".
  std::set<std::string> listed;
  std::istringstream help(HelpText());
  for (std::string line; std::getline(help, line);) {
    if (line.starts_with("  -"))
      for (const std::string& word : OptionWords(line.substr(0, line.find("  ", 2))))
        listed.insert(word);
  }
  // --help and --version stand in the usage lines.
  listed.merge(OptionWords(HelpText().substr(0, HelpText().find("\n\n"))));
  EXPECT_EQ(Missing(listed), "") << HelpText();
}

TEST(OptionTableTest, EveryOptionHasAPlaceAndAHelpThatFitsTheTerminal) {
  // --help is made from the table: an option added without a help text or a place would be
  // missing, or stand among the targets; a line past 56 characters runs over 80 columns.
  std::vector<int> places;
  std::string problems;
  for (const OptionEntry& option : OptionTable()) {
    const std::string name(option.name);
    if (option.help.empty())
      problems += " " + name + " has no help;";
    if (option.helpPlace == 0 && name != "--devices")
      problems += " " + name + " stands among the targets;";
    if (option.helpPlace != 0)
      places.push_back(option.helpPlace);
    std::istringstream lines{std::string(option.help)};
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 56)
        problems += " " + name + ": '" + line + "' is longer than 56;";
    }
  }
  std::ranges::sort(places);
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (places[i] != static_cast<int>(i) + 1)
      problems += " the places are not 1 to " + std::to_string(places.size()) + " (" +
                  std::to_string(places[i]) + " at " + std::to_string(i) + ");";
  }
  EXPECT_EQ(problems, "");
}

TEST(OptionTableTest, TheManualListsEveryOption) {
  // The options' entries: the line after each .TP, with groff's "\-" as "-".
  std::istringstream page(ReadFile(VRX_SOURCE_DIR "/docs/vrx-upgrade.1"));
  std::set<std::string> listed;
  bool entry = false;
  for (std::string line; std::getline(page, line);) {
    if (entry) {
      std::string plain;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-')
          continue;
        plain += line[i];
      }
      listed.merge(OptionWords(plain));
    }
    entry = line == ".TP";
  }
  // -h and -V stand beside --help and --version in the same entries.
  EXPECT_EQ(Missing(listed), "") << "the manual page's .TP entries lack these options";
}

// Options the role sets itself or that make no sense in a play: each with its reason.
const std::set<std::string> kNotInTheRole = {
    "--help",
    "-h",
    "--version",
    "-V",               // print and run nothing
    "--devices",        // the role writes the file from vrx_upgrade_targets
    "--password-file",  // from vrx_upgrade_password, on stdin or in a file
    "--yes",
    "-y",
    "--json",    // always given: no terminal, results collected
    "--output",  // the role's own results file
    "--quiet",
    "-q",        // progress goes to the task's stderr, unread
    "--all",     // scan only; the role upgrades
    "-j",        // vrx_upgrade_jobs gives --jobs
    "--resume",  // a run of the site's own journal: the play run again resumes a site
    "--device",  // history only
};

TEST(OptionTableTest, TheAnsibleRoleHasAVariableForEveryOption) {
  const std::string role =
      ReadFile(VRX_SOURCE_DIR "/contrib/ansible/roles/vrx_upgrade/meta/argument_specs.yml");
  std::string missing;
  for (const std::string& name : TableNames()) {
    std::string variable = "vrx_upgrade_" + name.substr(name.find_first_not_of('-'));
    for (char& c : variable)
      c = c == '-' ? '_' : c;
    const bool declared = role.find("\n      " + variable + ":") != std::string::npos;
    if (kNotInTheRole.contains(name)) {
      EXPECT_FALSE(declared) << variable << " exists: take " << name << " off the role's list";
      continue;
    }
    if (!declared)
      missing += " " + name + " (" + variable + ")";
  }
  EXPECT_EQ(missing, "") << "argument_specs.yml lacks a variable for these options";
}

// What a command prints, run under a deadline.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return "popen failed";
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

struct ShellCase {
  const char* name;
  const char* file;
  // Loads the file (given after the command, when named) and prints what its shell offers
  // after "vrx-upgrade upgrade -".
  const char* command;
};

const ShellCase kShells[] = {
    {"Bash", "vrx-upgrade",
     "bash --norc --noprofile -c '. \"$0\"; COMP_WORDS=(vrx-upgrade upgrade -); COMP_CWORD=2; "
     "_vrx_upgrade; printf \"%s\\n\" \"${COMPREPLY[@]}\"'"},
    // An interactive zsh on a pseudo-terminal, its completion system loaded, lists them.
    {"Zsh", "",
     "zsh -f " VRX_SOURCE_DIR "/tests/unit/app/cli/zsh_complete.zsh " VRX_COMPLETIONS_DIR
     " 'vrx-upgrade upgrade -'"},
    {"Fish", "vrx-upgrade.fish",
     "fish --no-config -c 'source $argv[1]; complete -C \"vrx-upgrade upgrade -\"' --"},
};

class CompletionTest : public testing::TestWithParam<ShellCase> {};

TEST_P(CompletionTest, OffersEveryOptionOfTheTable) {
  const ShellCase& shell = GetParam();
  std::string command = shell.command;
  if (*shell.file != 0)
    command += std::string(" '" VRX_COMPLETIONS_DIR "/") + shell.file + "'";
  const std::string output = Output(command);
  EXPECT_EQ(Missing(OptionWords(output)), "") << "offered:\n" << output;
}

std::vector<std::string> Completions(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream lines(Output(command));
  for (std::string line; std::getline(lines, line);)
    words.push_back(line.substr(0, line.find('\t')));
  return words;
}

TEST(CompletionValuesTest, BashOffersTheCommandsAndTheValuesOfAList) {
  const std::string load = "bash --norc --noprofile -c '. " VRX_COMPLETIONS_DIR "/vrx-upgrade; ";
  EXPECT_EQ(Completions(load + "COMP_WORDS=(vrx-upgrade \"\"); COMP_CWORD=1; _vrx_upgrade; "
                               "printf \"%s\\n\" \"${COMPREPLY[@]}\"'"),
            (std::vector<std::string>{"status", "upgrade", "scan", "history"}));
  EXPECT_EQ(Completions(load + "COMP_WORDS=(vrx-upgrade upgrade --waves \"\"); COMP_CWORD=3; "
                               "_vrx_upgrade; printf \"%s\\n\" \"${COMPREPLY[@]}\"'"),
            (std::vector<std::string>{"1,100%", "100%", "1,10%,100%"}));
}

TEST(CompletionValuesTest, FishOffersTheCommandsAndTheValuesOfAList) {
  const std::string load = "fish --no-config -c 'source " VRX_COMPLETIONS_DIR "/vrx-upgrade.fish; ";
  EXPECT_EQ(Completions(load + "complete -C \"vrx-upgrade \"'"),
            (std::vector<std::string>{"history", "scan", "status", "upgrade"}));
  EXPECT_EQ(Completions(load + "complete -C \"vrx-upgrade upgrade --max-failures \"'"),
            (std::vector<std::string>{"0", "1", "10%"}));
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionTest, testing::ValuesIn(kShells), test::RowName());

}  // namespace
}  // namespace vrx::app::cli
