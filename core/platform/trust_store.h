#pragma once

struct ssl_ctx_st;

namespace tidedesk::platform {

// Gives a TLS client context the certificates that every TLS connection of the program trusts,
// so that the HTTP client and the WebSocket client verify servers alike: the system's store, or
// the file and the folder (hashed names, as c_rehash makes them) that SSL_CERT_FILE and
// SSL_CERT_DIR name when they are set. The variables are read at each call. A store that cannot
// be read leaves the context trusting nothing, so verification then fails.
void load_trust_store(ssl_ctx_st* context);

}  // namespace tidedesk::platform
