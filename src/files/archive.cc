#include "daemon/event.h"
#include "files/upload_handler.h"

namespace tarnhold::files {

Status FileUploadHandler::handleArchive(const daemon::Event&) {
  return Fail(Error("unsupported archive format"));
}

}  // namespace tarnhold::files
