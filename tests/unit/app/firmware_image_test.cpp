// The image embedded at build time, the stand-in image generator and the build's image check.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/named_case.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/firmware_image.h"
#include "platform/firmware_blob.h"

namespace vrx::app {
namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  // Binary mode and stream buffer iterators deliver each byte as it is; formatted reading would
  // skip white space.
  std::ifstream in(path, std::ios::binary);
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. A
  // file that can't be opened is reported and yields an empty vector, so the caller goes on.
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // ASSERT leaves only this function, not the test that called it; the test continues with the
  // failure recorded.
  ASSERT_TRUE(out.good()) << path;
}

// A file name no other test process uses at the same time.
std::string ScratchPath(const std::string& name) {
  // The process id separates parallel processes only. Within one process, two files that exist
  // together need different names, as "standin.bin" and "standin-again.bin" have.
  return testing::TempDir() + "vrx-" + std::to_string(::getpid()) + "-" + name;
}

// The exit code stays -1 when the command could not be started or did not end by itself, so it
// can't be mistaken for success.
struct CommandResult {
  int exitCode = -1;
  std::string output;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  // popen reads only stdout, so stderr is sent there too; the messages the tests look for would
  // otherwise be missing from the output.
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return result;
  char chunk[512];
  std::size_t n;
  // Reads until end of file before pclose. Closing the pipe early could stop a command that is
  // still writing and change its exit status.
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
    result.output.append(chunk, n);
  int status = ::pclose(pipe);
  // pclose returns a wait status, not an exit code. A command killed by a signal has no exit code
  // and gives -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single quotes keep the shell from touching spaces and dollar signs. The text itself must not
// contain a single quote, which would end the quoting.
std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

// CMake wraps its messages; the output comes back with every run of white space made one space.
CommandResult RunImageCheck(const std::string& imagePath) {
  // CMake needs the -D definition before -P, because the script sees only variables defined ahead
  // of it on the command line.
  CommandResult run = RunCommand(Quoted(VRX_CMAKE_COMMAND) + " -DVRX_IMAGE=" + Quoted(imagePath) +
                                 " -P " + Quoted(VRX_FIRMWARE_IMAGE_SCRIPT));
  std::string flat;
  for (char c : run.output) {
    // The cast matters: isspace is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!space) {
      // "Bad firmware\n  image" becomes "Bad firmware image", so the tests can search for a phrase
      // wherever the line was broken. White space at the very start is dropped, and a run at the
      // end leaves one space.
      flat += c;
    } else if (!flat.empty() && flat.back() != ' ') {
      flat += ' ';
    }
  }
  run.output = flat;
  return run;
}

TEST(EmbeddedFirmware, HoldsExactlyTheBytesOfTheImageFileEmbedded) {
  std::vector<uint8_t> file = ReadFile(VRX_EMBEDDED_IMAGE_PATH);
  std::span<const uint8_t> embedded = platform::EmbeddedFirmware();
  // Must stop the test on a mismatch, as the comparison below runs over the embedded length and
  // would read past the end of a shorter file.
  ASSERT_EQ(embedded.size(), file.size());
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), file.begin()));
  // Mapped, not copied: the same bytes every call.
  EXPECT_EQ(platform::EmbeddedFirmware().data(), embedded.data());
}

TEST(EmbeddedFirmware, IsReadOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uint8_t* first = platform::EmbeddedFirmware().data();
  // The write happens in a child process, so the fault does not end the test run. `volatile` keeps
  // the compiler from dropping a store whose result nobody reads, and the empty pattern accepts
  // any message.
  EXPECT_DEATH(*const_cast<volatile uint8_t*>(first) = 0xFF, "");
}

TEST(StandinImage, IsTheVrx0712ImageOfVersion315) {
  const std::string path = ScratchPath("standin.bin");
  CommandResult run = RunCommand(Quoted(VRX_MAKE_STANDIN_IMAGE) + " " + Quoted(path));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<uint8_t> image = ReadFile(path);

  ASSERT_EQ(image.size(), 710623u);
  // Built with a length of 8 so that the NUL after the seven tag characters is compared as well;
  // the version at offset 92 is read the same way with its 6 bytes.
  const std::string tag(reinterpret_cast<const char*>(image.data()), 8);
  EXPECT_EQ(tag, std::string("vrx0712\0", 8));
  const std::string version(reinterpret_cast<const char*>(image.data()) + 92, 6);
  EXPECT_EQ(version, std::string("3.1.5\0", 6));

  FirmwareImage firmware;
  MapFirmwareImage(firmware, image);
  EXPECT_STREQ(firmware.displayName, "VRX-0712");
  EXPECT_STREQ(firmware.Version(), "3.1.5");

  // The filler after the header is the same on every run and is not a constant byte.
  const std::string again = ScratchPath("standin-again.bin");
  ASSERT_EQ(RunCommand(Quoted(VRX_MAKE_STANDIN_IMAGE) + " " + Quoted(again)).exitCode, 0);
  EXPECT_EQ(ReadFile(again), image);
  std::vector<bool> seen(256, false);
  // Starts after the 128-byte header, so only filler counts. Each of the 256 byte values must
  // occur at least once in the 710495 bytes that follow.
  for (std::size_t i = 128; i < image.size(); ++i)
    seen[image[i]] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
  std::remove(path.c_str());
  std::remove(again.c_str());
}

struct ImageCheckCase {
  const char* name;
  std::vector<uint8_t> image;
  bool accepted;
  const char* reason;  // part of the build's message when rejected
};

// Makes an image of x's with at most one NUL. A `nulAt` at or beyond `size` gives an image without
// a NUL.
std::vector<uint8_t> Header(std::size_t size, std::size_t nulAt) {
  std::vector<uint8_t> image(size, 'x');
  if (nulAt < size)
    image[nulAt] = 0;
  return image;
}

class ImageCheck : public testing::TestWithParam<ImageCheckCase> {};

// The same check runs when the build is configured and when the image is embedded.
TEST_P(ImageCheck, RejectsImagesThatAreShortOrWhoseVersionHasNoNul) {
  const ImageCheckCase& c = GetParam();
  const std::string path = ScratchPath(std::string(c.name) + ".bin");
  WriteFile(path, c.image);

  CommandResult run = RunImageCheck(path);

  if (c.accepted) {
    EXPECT_EQ(run.exitCode, 0) << run.output;
  } else {
    EXPECT_NE(run.exitCode, 0);
    // A nonzero exit code alone would also come from a command that failed to run, so the message
    // has to show that the check itself rejected the image, and for which reason.
    EXPECT_NE(run.output.find("Bad firmware image"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
  }
  std::remove(path.c_str());
}

// The rows sit on both sides of each limit. The version field covers bytes 92 to 127: a NUL at 91
// or 128 is outside and rejected, one at 92 or 127 is accepted. The 127-byte image has its NUL at
// 92, so only its length can be the reason.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageCheck,
    testing::Values(ImageCheckCase{"Empty", {}, false, "is 0 bytes long"},
                    ImageCheckCase{"OneShortOfHeader", Header(127, 92), false, "is 127 bytes long"},
                    ImageCheckCase{"NoNulAfterVersionOffset", Header(4096, 91), false, "no NUL"},
                    ImageCheckCase{"NulJustPastHeader", Header(4096, 128), false, "no NUL"},
                    ImageCheckCase{"HeaderOnlyNulAtLastByte", Header(128, 127), true, ""},
                    ImageCheckCase{"EmptyVersion", Header(4096, 92), true, ""},
                    ImageCheckCase{"NulInsideVersion", Header(600, 97), true, ""}),
    vrx::test::RowName());

// Has a suite name of its own because ImageCheck is already the parameterized fixture, and this
// case has no file contents to put in a row.
TEST(ImageCheckMissingFile, IsRejected) {
  CommandResult run = RunImageCheck(ScratchPath("does-not-exist.bin"));
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.output.find("does not exist"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace vrx::app
