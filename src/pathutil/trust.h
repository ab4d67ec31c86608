// Links that another user could have planted.
//
// A path that runs through a symbolic link owned by someone other than this
// process's user (or root), standing in a directory others may write into
// (sticky, or writable by everyone: /tmp, a shared drop directory), leads
// wherever that user chose, not where the path's owner meant: as root, a
// write through it lands in any file of the system. Such a path is refused
// before anything is opened through it. Thread-safe; reads the file system.
#pragma once

#include <string>

#include "errors/errors.h"

namespace kestro::pathutil {

// An error naming the first such link on `path` (absolute), no error when
// there is none. Elements that do not exist yet end the check: nothing
// can be followed through them.
errors::Error CheckLinksTrusted(const std::string& path);

}  // namespace kestro::pathutil
