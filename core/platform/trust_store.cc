#include "core/platform/trust_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tidedesk::platform {

void load_trust_store(ssl_ctx_st* context) {
  // OpenSSL's default paths are the system store, replaced by SSL_CERT_FILE and SSL_CERT_DIR.
  SSL_CTX_set_default_verify_paths(context);
  // A missing default file or folder is no error worth keeping on the thread's queue.
  ERR_clear_error();
}

}  // namespace tidedesk::platform
