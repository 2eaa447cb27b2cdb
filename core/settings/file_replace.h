#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tidedesk {

// Replaces the whole content of the existing file at `path` with `text` so that a failure at any
// point leaves either the old content or the new one, never a mix or a truncated file: the text
// goes to a temporary file in the same folder, which gets the original's permission bits (and
// owner, where they differ), is flushed to disk and then renamed over the original; the folder is
// flushed last. A link is followed: the file it points to is replaced, the link stays.
//
// A file without any write permission bit counts as read-only and is left alone, as is a file
// the caller may not write; both fail with CoreError::Io. On failure the temporary file is
// removed. After a successful replace, temporary files of the same name pattern that earlier
// replaces left in the folder (when they were killed midway) are removed too.
Status replace_file_contents(const std::string& path, std::string_view text);

}  // namespace tidedesk
