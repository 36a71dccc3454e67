// Writes the shell completions of vrx-upgrade, from its option table, into a folder:
// vrx-upgrade (bash), _vrx-upgrade (zsh) and vrx-upgrade.fish.
#include <cstdio>
#include <fstream>
#include <string>

#include "app/cli/completions.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vrx-completions FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::pair<const char*, const char*> files[] = {
      {"bash", "/vrx-upgrade"}, {"zsh", "/_vrx-upgrade"}, {"fish", "/vrx-upgrade.fish"}};
  for (const auto& [shell, name] : files) {
    std::ofstream out(folder + name, std::ios::binary | std::ios::trunc);
    out << vrx::app::cli::CompletionScript(shell);
    if (!out.flush()) {
      std::fprintf(stderr, "vrx-completions: cannot write %s%s\n", folder.c_str(), name);
      return 1;
    }
  }
  return 0;
}
