// Real TFTP clients fetch the expected file from the wizard's TFTP server on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/wizard/firmware_upload.h"
#include "support/named_case.h"
#include "support/tftp_rig.h"
#include "ui/dialog_templates.h"

namespace vrx::app {
namespace {

struct ClientCase {
  std::string name;
  // The name is handed to the shell's `command -v`, so it must be the bare word that `command`
  // starts with; a client that isn't found skips its case instead of failing it.
  std::string program;
  // %1$u: the port; %2$s: the file to write. The file requested is /vrx1f3a.bi1.
  std::string command;
};

class RealClients : public testing::TestWithParam<ClientCase> {};

TEST_P(RealClients, FetchTheImageByteForByte) {
  const ClientCase& c = GetParam();
  if (std::system(("command -v " + c.program + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << c.program << " is not installed (scripts/install-deps)";
  }
  test::TftpRig rig(710623);
  const uint16_t port = rig.OpenServer();
  WizardOutcome outcome = WizardOutcome::GoOn;
  // The client blocks this thread in std::system, so the round has to be served from another one.
  // That thread writes `outcome` by reference, and it may be read only after the join.
  std::thread server([&] { outcome = rig.ServeRound(); });

  char outPath[] = "/tmp/vrx-tftp-interop-XXXXXX";
  int fd = mkstemp(outPath);
  ASSERT_GE(fd, 0);
  close(fd);
  char command[512];
  // Positional conversions let each client take the two arguments in its own order: curl names the
  // file before the port, atftp the port last as well, but through different options.
  std::snprintf(command, sizeof command, c.command.c_str(), port, outPath);
  int status = std::system(command);
  server.join();

  EXPECT_EQ(status, 0) << command;
  std::ifstream in(outPath, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(outPath);
  // Comparing sizes separately makes a cut-off transfer report both byte counts.
  EXPECT_EQ(got.size(), rig.image.size());
  EXPECT_TRUE(got == rig.image) << "the fetched bytes differ from the image";
  EXPECT_EQ(outcome, WizardOutcome::Upgraded);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, RealClients,
    testing::Values(
        ClientCase{
            "Curl", "curl",
            "curl --silent --show-error --max-time 60 -o %2$s tftp://127.0.0.1:%1$u//vrx1f3a.bi1"},
        ClientCase{"Atftp", "atftp",
                   "atftp --get --remote-file /vrx1f3a.bi1 --local-file %2$s 127.0.0.1 %1$u"}),
    vrx::test::RowName());

}  // namespace
}  // namespace vrx::app
