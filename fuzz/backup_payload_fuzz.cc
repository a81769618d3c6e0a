// Fuzzes what a backup takes from outside: the event payload (through the
// envelope decoder), the UUID parser that turns ids into directory names,
// and the tar headers built from file names found in a site.
// Checks, beyond not crashing: a parsed task has both ids and the one
// accepted type; a parsed UUID is canonical (36 characters, lower-case
// hexadecimal and dashes, so never a path element that climbs) and parses to
// itself; every header is whole 512-byte blocks whose checksum verifies and
// whose pax records, when present, carry the full name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/event.h"
#include "daemon/payload.h"
#include "files/site_backup.h"
#include "files/tar_writer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool ChecksumOk(std::string_view block) {
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  unsigned stored = std::strtoul(std::string(block.substr(148, 6)).c_str(), nullptr, 8);
  return sum == stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto event = tarnhold::daemon::DecodeEvent(text)) {
    if (auto task = tarnhold::files::parseSiteBackupTask(*event)) {
      Check(!task->BackupID.empty() && !task->SiteID.empty() && task->BackupType == "full");
    }
  }

  if (auto id = tarnhold::daemon::payload::ParseUUID(text)) {
    Check(id->size() == 36);
    for (size_t i = 0; i < id->size(); ++i) {
      char c = (*id)[i];
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      Check(dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')));
    }
    auto again = tarnhold::daemon::payload::ParseUUID(*id);
    Check(again && *again == *id);
  }

  if (!text.empty() && text.find('\0') == std::string_view::npos) {
    tarnhold::files::TarEntry e;
    e.name = std::string(text);
    e.mode = 0644;
    e.uid = size * 100000;  // crosses the ustar limit for larger inputs
    e.mtime = static_cast<int64_t>(size) - 64;
    std::string blocks = tarnhold::files::TarHeaderBlocks(e, '0', size);
    Check(!blocks.empty() && blocks.size() % 512 == 0);
    std::string_view last = std::string_view(blocks).substr(blocks.size() - 512);
    Check(ChecksumOk(last));
    if (blocks.size() > 512) {
      Check(ChecksumOk(std::string_view(blocks).substr(0, 512)));
      Check(blocks[156] == 'x');
      if (e.name.size() > 256) Check(blocks.find(" path=" + e.name + "\n") != std::string::npos);
    }
  }
  return 0;
}
