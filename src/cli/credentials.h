// Where a bucket destination's keys come from when its description does not
// name them: first the credentials file the task names ("credentials_file"),
// then the environment (KESTRO_ACCESS_KEY and KESTRO_SECRET_KEY). The file
// must be a regular file that only its owner can read or write, as ssh asks
// of private keys; its lines are "access_key = AK" and "secret_key = SK",
// with "#" comments and blank lines.
#pragma once

#include <string>

#include "errors/errors.h"
#include "stg/vanto/vanto.h"

namespace kestro::cli {

// The keys in the text of a credentials file (`file` names it in errors).
errors::Error ParseCredentials(const std::string& text, const std::string& file,
                               vanto::Credentials* c);

// Reads the keys (from `file` when it is not "", else from the environment)
// into *keys, for the destination's opener. An error names the file and
// what is wrong with it, never the secret.
errors::Error LoadCredentials(const std::string& file, vanto::Credentials* keys);

}  // namespace kestro::cli
