// The credential store on Windows: the Credential Manager. Compiled only there.
#include "core/platform/secret_store.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <wincred.h>  // needs the types of windows.h, so it comes second
// clang-format on

#include <string>

namespace tidedesk::platform {
namespace {

// UTF-8 to UTF-16; false when the text is not valid UTF-8.
bool to_wide(std::string_view text, std::wstring& out) {
  out.clear();
  if (text.empty())
    return true;
  // A null buffer of size 0 only measures the UTF-16 length; MB_ERR_INVALID_CHARS makes bad UTF-8
  // fail instead of becoming U+FFFD.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0)
    return false;
  out.resize(static_cast<std::size_t>(n));
  // The second pass fills the sized buffer and succeeds only when it writes exactly the measured
  // count.
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), out.data(), n) == n;
}

// UTF-16 to UTF-8; false when the text holds unpaired surrogates.
bool to_utf8(std::wstring_view text, std::string& out) {
  out.clear();
  if (text.empty())
    return true;
  // Same measure-then-convert scheme; WC_ERR_INVALID_CHARS makes lone surrogates fail.
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0)
    return false;
  out.resize(static_cast<std::size_t>(n));
  return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), out.data(), n, nullptr, nullptr) == n;
}

// The system's text for an error code, with the code.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
  // through the buffer argument, hence the cast of &buffer; it must be released with LocalFree
  // below.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view wide(buffer, length);
    // Strip the trailing line break and spaces the system puts after its text.
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) {
      wide.remove_suffix(1);
    }
    if (!to_utf8(wide, text))
      text.clear();
  }
  if (buffer != nullptr)
    ::LocalFree(buffer);
  // Unknown codes or unconvertible text still yield a message, e.g. code 1234 with no text gives
  // "Windows error (os error 1234)".
  if (text.empty())
    text = "Windows error";
  return text + " (os error " + std::to_string(code) + ")";
}

// Reads the calling thread's last error, so it must run right after the failing Cred call:
// ERROR_NOT_FOUND means no entry, no logon session means no storage access, anything else is a
// platform failure.
StoreError from_last_error() {
  const DWORD code = ::GetLastError();
  if (code == ERROR_NOT_FOUND)
    return no_entry_error();
  if (code == ERROR_NO_SUCH_LOGON_SESSION)
    return no_storage_access_error(system_message(code));
  return platform_failure_error(system_message(code));
}

// Credentials are addressed by the target name "{user}.{service}".
struct Target {
  std::wstring name;
  std::wstring user;
};

StoreResult<Target> target_for(std::string_view service, std::string_view user) {
  Target t;
  std::wstring wide_service;
  if (!to_wide(service, wide_service))
    return invalid_attribute_error("service", "not UTF-8");
  if (!to_wide(user, t.user))
    return invalid_attribute_error("user", "not UTF-8");
  // For user "ann" and service "mail" the target is "ann.mail"; the limits below count UTF-16 code
  // units, not UTF-8 bytes.
  t.name = t.user + L"." + wide_service;
  if (t.name.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) {
    return too_long_error("target", CRED_MAX_GENERIC_TARGET_NAME_LENGTH);
  }
  if (t.user.size() > CRED_MAX_USERNAME_LENGTH) {
    return too_long_error("username", CRED_MAX_USERNAME_LENGTH);
  }
  return t;
}

class CredentialManagerStore final : public SecretStore {
 public:
  // Only validates that the names convert and fit the limits; it does not look at the Credential
  // Manager.
  StoreStatus check_entry(std::string_view service, std::string_view user) override {
    auto target = target_for(service, user);
    if (!target.ok())
      return target.error();
    return {};
  }

  StoreStatus set_secret(std::string_view service, std::string_view user,
                         std::string_view secret) override {
    auto target = target_for(service, user);
    if (!target.ok())
      return target.error();
    std::wstring blob;
    if (!to_wide(secret, blob))
      return bad_encoding_error();
    // The blob is the UTF-16 text without a terminator: 10 code units give 20 bytes. A secret that
    // is too big is wiped before returning.
    const std::size_t bytes = blob.size() * sizeof(wchar_t);
    if (bytes > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
      ::SecureZeroMemory(blob.data(), bytes);
      return too_long_error("password encoded as UTF-16", CRED_MAX_CREDENTIAL_BLOB_SIZE);
    }

    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    // Points into target and blob, which outlive the CredWriteW call.
    credential.TargetName = target.value().name.data();
    credential.UserName = target.value().user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(bytes);
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    const BOOL written = ::CredWriteW(&credential, 0);
    // The last error is taken before the wipe, so nothing can replace it between the write and its
    // reading.
    const StoreError failure = written ? StoreError{} : from_last_error();
    ::SecureZeroMemory(blob.data(), bytes);
    if (!written)
      return failure;
    return {};
  }

  StoreResult<std::string> get_secret(std::string_view service, std::string_view user) override {
    auto target = target_for(service, user);
    if (!target.ok())
      return target.error();
    PCREDENTIALW credential = nullptr;
    // A target with no stored credential fails with ERROR_NOT_FOUND, which from_last_error turns
    // into the no-entry error.
    if (!::CredReadW(target.value().name.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      return from_last_error();
    }
    const DWORD bytes = credential->CredentialBlobSize;
    std::string secret;
    // The blob must hold whole UTF-16 units: 5 bytes is rejected as bad encoding, while 0 bytes
    // gives an empty secret.
    bool ok = bytes % sizeof(wchar_t) == 0;
    if (ok && bytes > 0) {
      std::wstring wide(bytes / sizeof(wchar_t), L'\0');
      ::CopyMemory(wide.data(), credential->CredentialBlob, bytes);
      ok = to_utf8(wide, secret);
      ::SecureZeroMemory(wide.data(), bytes);
    }
    ::CredFree(credential);
    if (!ok)
      return bad_encoding_error();
    return secret;
  }
};

}  // namespace

SecretStore& platform_secret_store() {
  // Initialised once, thread-safely, on the first call; never deleted, so it stays usable during
  // exit.
  static CredentialManagerStore* store = new CredentialManagerStore();  // lives until exit
  return *store;
}

}  // namespace tidedesk::platform
