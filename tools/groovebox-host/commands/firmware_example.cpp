// firmware-example: writes a firmware file with the blocks Installer, Boot,
// Program and Wave of given data sizes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "firmware/file/firmware_file_writer.h"
#include "tools/groovebox-host/commands.h"

namespace host {

namespace {

constexpr const char* kSizesHelp = "--sizes takes four byte counts, such as 65536,4096,600000,300000";

// "I,B,P,W": four byte counts of 32 bits.
bool parseSizes(const std::string& list, std::vector<std::uint32_t>* sizes) {
  // The caller passes a list that already holds the default sizes.
  sizes->clear();
  std::size_t at = 0;
  // The <= catches a trailing comma: after "1,2,3," at is 6, the length of the text, and the empty
  // item there is refused. Without a further comma, at ends one past the length and the loop
  // stops.
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    // The order of the tests matters: stoull sees only one to ten digits, so it neither throws nor
    // overflows. 4294967295 passes, 4294967296 does not.
    if (item.empty() || item.size() > 10 || item.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(item) > 0xFFFFFFFFull)
      return false;
    sizes->push_back(static_cast<std::uint32_t>(std::stoull(item)));
    at = comma + 1;
  }
  // Counted at the end, so too few and too many sizes are refused alike.
  return sizes->size() == 4;
}

struct FirmwareExampleOptions {
  std::string file, sizes;
  bool overwrite = false;
};

}  // namespace

Command addFirmwareExampleCommand(CLI::App& app) {
  auto* command = app.add_subcommand("firmware-example", "write a firmware file (Installer, Boot, Program, Wave)");
  auto o = std::make_shared<FirmwareExampleOptions>();
  command->add_option("file", o->file, "the firmware file to write")->required();
  command->add_option("--sizes", o->sizes, "data sizes of the four blocks (default 65536,4096,600000,300000)")
      ->type_name("I,B,P,W");
  command->add_flag("--overwrite", o->overwrite, "replace the file when it exists (refused otherwise)");
  return {command, [command, o]() -> int {
            // Stay in force when --sizes is absent; otherwise parseSizes replaces all four, or the
            // command stops with a usage error.
            std::vector<std::uint32_t> sizes = {65536, 4096, 600000, 300000};
            if (!o->sizes.empty() && !parseSizes(o->sizes, &sizes)) return usageError(*command, kSizesHelp);
            // One rule with groovebox-record: an existing file is replaced
            // only when asked.
            std::error_code ec;
            // A dangling symbolic link counts as existing, since the link itself is looked at.
            // When the lookup fails for another reason, the command goes on and leaves it to the
            // writer to report an error.
            if (!o->overwrite && std::filesystem::symlink_status(o->file, ec).type() != std::filesystem::file_type::not_found &&
                !ec)
              return failed("cannot write " + o->file + ": it exists (--overwrite replaces it)");
            std::string error;
            // The sizes keep the order of I,B,P,W from the command line, and the message below
            // relies on the same order.
            if (!praxen::writeFirmwareFile(o->file, praxen::standardBlocks(sizes[0], sizes[1], sizes[2], sizes[3]),
                                           &error))
              return failed(error);
            std::printf("firmware file %s written: Installer %u, Boot %u, Program %u, Wave %u bytes\n",
                        o->file.c_str(), sizes[0], sizes[1], sizes[2], sizes[3]);
            return kExitOk;
          }};
}

}  // namespace host
