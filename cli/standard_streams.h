#pragma once

namespace tidedesk::cli {

// Prepares the process's standard streams before anything else runs:
//   - each of file descriptors 0, 1 and 2 that is closed is opened on /dev/null (read-only), so
//     that no connection or file opened later can take its number; printing to a standard
//     stream that the caller closed then fails as a write error instead of going elsewhere;
//   - SIGPIPE is ignored, so that writing into a closed pipe fails as a write error (EPIPE)
//     instead of ending the process silently.
// Call first thing in main, on the main thread.
void prepare_standard_streams();

}  // namespace tidedesk::cli
