/*
 * Decides whether a TLS client accepts a server's certificate, by putting one callback in place of
 * OpenSSL's own chain check. install_verifier hands a context its root store and a verifier, and a
 * ConnectionCheck leaves a pointer to itself in the SSL. During the handshake verify_callback
 * brings the two together and asks the verifier, which compares a pin, runs standard_verification,
 * or both. A store may carry a lookup that parses its PEM bundle only when an issuer is first
 * searched. Install the verifier before creating an SSL, bind the check before the handshake, and
 * unbind it before either object goes away.
 */
#include "engine/tls/verifier.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/encoding/hex.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::tls {

namespace {

constexpr log::Logger kLog("vexo_wg_core::tls");

// The ex-data slot under which an SSL carries its ConnectionCheck. It is reserved once per
// process, on the first call, so binding and reading use the same index.
int check_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Null when no check is bound, since an ex-data slot that was never set reads as null.
ConnectionCheck* check_of(const SSL* ssl) { return static_cast<ConnectionCheck*>(SSL_get_ex_data(ssl, check_index())); }

// Runs in the middle of the handshake; `arg` is the verifier given to install_verifier. Returning
// 0 ends the handshake, because the context verifies its peer. The verifier writes any text of its
// own straight into the connection's check, where the caller reads it afterwards.
int verify_callback(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const TlsVerifier*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  ConnectionCheck* check = ssl ? check_of(ssl) : nullptr;
  if (!verifier || !check) {
    // Nothing says which name to check: never accept by accident.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (verifier->verify_server_certificate(store, check->server_name(), check->failure())) return 1;
  // A pin mismatch refuses without touching OpenSSL's error code. Left at X509_V_OK, it would make
  // SSL_get_verify_result report success for a refused certificate.
  if (X509_STORE_CTX_get_error(store) == X509_V_OK) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  }
  return 0;
}

// Compares without leaking where the texts differ; `fold` ignores the case
// of ASCII letters.
bool same_text(std::string_view a, std::string_view b, bool fold) {
  // Only a difference in length returns early. A SHA-256 in hex has 64 characters, so a pin of
  // another length never matches.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char can hold, hence the
    // unsigned bytes.
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (fold) {
      x = static_cast<unsigned char>(std::tolower(x));
      y = static_cast<unsigned char>(std::tolower(y));
    }
    // Once a bit is set it stays set, so the loop runs to the end whatever it meets. Unfolded, 'a'
    // (0x61) against 'A' (0x41) leaves 0x20; folded, it leaves 0.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// The pin step of the pinning verifiers; false with `failure` set.
bool pin_matches(X509_STORE_CTX* store, std::string_view pin, bool fold, std::string& failure) {
  // This is the certificate the server presented as its own, so a pin of an issuing CA does not
  // match.
  auto found = certificate_sha256_hex(X509_STORE_CTX_get0_cert(store));
  if (!found) {
    failure = "cert hash mismatch: no server certificate";
    return false;
  }
  if (same_text(*found, pin, fold)) return true;
  failure = fmt::format("cert hash mismatch: found: {}\nexcept: {}", *found, pin);
  return false;
}

// The bundle behind a store of from_pem_file_on_first_use, read by the
// store's first issuer lookup (about 140 roots on Debian: 200 M
// instructions and a megabyte kept, for every process at start otherwise).
struct PendingBundle {
  std::filesystem::path file;
  std::once_flag loaded;
};

// OpenSSL calls this when the store's own list has no certificate for the wanted subject. It
// returns 1 with `ret` filled in, or 0 to let the next lookup try.
int bundle_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* pending = static_cast<PendingBundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (!pending || !store) return 0;
  // Handshakes sharing the store wait here while the first one parses the file. A failed read
  // counts as done too and is not tried again. The load must stay ahead of X509_STORE_lock below,
  // because adding a certificate takes that same lock.
  std::call_once(pending->loaded, [&] {
    // Every anchor goes into the store's own list, as an eager load puts
    // them: roots sharing a subject are all there for the chain search.
    if (X509_load_cert_crl_file(lookup, pending->file.c_str(), X509_FILETYPE_PEM) <= 0) ERR_clear_error();
  });
  if (type != X509_LU_X509 || !X509_STORE_lock(store)) return 0;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  X509* cert = found ? X509_OBJECT_get0_X509(found) : nullptr;
  // Lent as the directory lookup lends its finds: the store keeps its
  // reference and the caller takes its own.
  const bool lent = cert && X509_OBJECT_set1_X509(ret, cert) == 1;
  // X509_OBJECT_set1_X509 took a reference of its own. Without this release each lookup would leak
  // one; the store's list keeps the certificate alive.
  if (lent) X509_free(cert);
  X509_STORE_unlock(store);
  return lent ? 1 : 0;
}

// OpenSSL calls this when it frees the lookup along with its store. It deletes what
// add_bundle_lookup released, or null if no data was ever set.
void free_bundle(X509_LOOKUP* lookup) {
  delete static_cast<PendingBundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// One method table serves all such stores. It is never freed, since lookups keep pointing to it,
// and it is null if OpenSSL could not allocate it.
X509_LOOKUP_METHOD* bundle_lookup_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("vexo bundle read on first use");
    if (made) {
      X509_LOOKUP_meth_set_get_by_subject(made, &bundle_by_subject);
      X509_LOOKUP_meth_set_free(made, &free_bundle);
    }
    return made;
  }();
  return method;
}

// Adds the pending bundle's lookup to `store`; false when OpenSSL is out of
// memory.
bool add_bundle_lookup(X509_STORE* store, std::filesystem::path file) {
  // Call this once per store: for a method already added OpenSSL returns the existing lookup,
  // whose data pointer would then be replaced.
  X509_LOOKUP_METHOD* method = bundle_lookup_method();
  X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
  if (!lookup) return false;
  auto pending = std::make_unique<PendingBundle>();
  pending->file = std::move(file);
  if (X509_LOOKUP_set_method_data(lookup, pending.get()) != 1) return false;
  // From here free_bundle owns the object; until the line above succeeded, the unique_ptr did.
  pending.release();
  return true;
}

// "[::1]" becomes "::1", and a name without both brackets comes back unchanged. The result is a
// std::string because the C functions it goes to need a terminating zero.
std::string strip_brackets(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return std::string(name);
}

}  // namespace

// Drops one reference only; a context that install_verifier gave the store to holds its own.
TrustedRoots::~TrustedRoots() { X509_STORE_free(store_); }

std::expected<TrustedRootsPtr, std::string> TrustedRoots::from_pem_file(const std::filesystem::path& file) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return std::unexpected(std::string("out of memory"));
  // Wrapped before loading, so that the error return below frees the store as well.
  auto roots = std::make_shared<const TrustedRoots>(store);
  // ERR_get_error returns the oldest entry of the thread's queue, so leftovers would be reported
  // as the reason for this load.
  ERR_clear_error();
  if (X509_STORE_load_file(store, file.c_str()) != 1) {
    const unsigned long code = ERR_get_error();
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    ERR_clear_error();
    return std::unexpected(fmt::format("cannot load the trusted roots of {}: {}", file.string(), text.data()));
  }
  return roots;
}

TrustedRootsPtr TrustedRoots::from_pem_file_on_first_use(std::filesystem::path file) {
  X509_STORE* store = X509_STORE_new();
  // Without the lookup the set stays empty: every chain check fails, the
  // safe outcome.
  if (store) add_bundle_lookup(store, std::move(file));
  return std::make_shared<const TrustedRoots>(store);
}

const TrustedRootsPtr& system_trusted_roots() {
  static const TrustedRootsPtr roots = [] {
    // OpenSSL's default paths in its order (the bundle, then the hashed
    // folder and the folder as a store, both read per name already), with
    // the bundle left for the first chain check.
    const char* named = secure_getenv(X509_get_default_cert_file_env());
    TrustedRootsPtr made = TrustedRoots::from_pem_file_on_first_use(named ? named : X509_get_default_cert_file());
    X509_STORE* store = made->store();
    if (store) {
      X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
      // With no folder named, OpenSSL takes SSL_CERT_DIR or its built-in default.
      if (folder) X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
      X509_LOOKUP* by_store = X509_STORE_add_lookup(store, X509_LOOKUP_store());
      if (by_store) X509_LOOKUP_add_store(by_store, nullptr);
      ERR_clear_error();
    }
    return made;
  }();
  return roots;
}

bool is_dns_name(std::string_view name) {
  // Removes one dot only: "a.." becomes "a.", whose last label is empty and is refused below.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The bound includes name.size() so that an empty last label is seen. For "a." the second round
  // starts at 2, the size, and finds "". For "ab" the next start is 3 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

ServerNameKind classify_server_name(std::string_view name) {
  const std::string bare = strip_brackets(name);
  std::array<unsigned char, 16> out{};
  if (inet_pton(AF_INET, bare.c_str(), out.data()) == 1 || inet_pton(AF_INET6, bare.c_str(), out.data()) == 1) {
    return ServerNameKind::Ip;
  }
  return is_dns_name(name) ? ServerNameKind::Dns : ServerNameKind::Unsupported;
}

// Also true for an Unsupported name, which standard_verification reports as a hostname mismatch.
// Ask before the SSL is freed.
bool failed_on_server_name(const SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  return result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

std::optional<std::string> certificate_sha256_hex(X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  if (!certificate || X509_digest(certificate, EVP_sha256(), md.data(), &md_len) != 1) return std::nullopt;
  return encoding::hex_encode(md.data(), md_len);
}

// Null roots mean the system's, so roots() never returns a null pointer.
TlsVerifier::TlsVerifier(TrustedRootsPtr roots) : roots_(roots ? std::move(roots) : system_trusted_roots()) {}
TlsVerifier::~TlsVerifier() = default;

// The name goes into this check's own parameters and X509_verify_cert compares it along with the
// chain. If a setter fails, no error code is guaranteed, and verify_callback fills one in.
bool TlsVerifier::standard_verification(X509_STORE_CTX* store, std::string_view server_name, bool check_name) const {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  if (check_name) {
    switch (classify_server_name(server_name)) {
      case ServerNameKind::Ip:
        if (X509_VERIFY_PARAM_set1_ip_asc(param, strip_brackets(server_name).c_str()) != 1) return false;
        break;
      case ServerNameKind::Dns: {
        // Refuses patterns such as "w*.example.com"; a whole-label "*.example.com" still matches.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const std::string host(server_name);
        if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return false;
        break;
      }
      case ServerNameKind::Unsupported:
        // Refused before any chain is built, with the code failed_on_server_name looks for.
        X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
        return false;
    }
  }
  return X509_verify_cert(store) == 1;
}

DefaultTlsVerifier::DefaultTlsVerifier(std::optional<std::string> fingerprint, bool skip, TrustedRootsPtr roots)
    : TlsVerifier(std::move(roots)), fingerprint_(std::move(fingerprint)), skip_(skip) {}

bool DefaultTlsVerifier::verify_server_certificate(X509_STORE_CTX* store, std::string_view server_name,
                                                   std::string& failure) const {
  if (fingerprint_ && !pin_matches(store, *fingerprint_, false, failure)) return false;
  // No chain is built on this path, so with neither a pin nor a name check any certificate passes.
  if (skip_) return true;
  return standard_verification(store, server_name, true);
}

UtlsPinnedVerifier::UtlsPinnedVerifier(std::string pin, bool skip, TrustedRootsPtr roots)
    : TlsVerifier(std::move(roots)), pin_(std::move(pin)), skip_(skip) {}

bool UtlsPinnedVerifier::verify_server_certificate(X509_STORE_CTX* store, std::string_view server_name,
                                                   std::string& failure) const {
  // Folding lets a pin written in capitals match the lower-case digest.
  if (!pin_matches(store, pin_, true, failure)) return false;
  if (skip_) return true;
  return standard_verification(store, server_name, true);
}

NoHostnameTlsVerifier::NoHostnameTlsVerifier(TrustedRootsPtr roots) : TlsVerifier(std::move(roots)) {}

bool NoHostnameTlsVerifier::verify_server_certificate(X509_STORE_CTX* store, std::string_view server_name,
                                                      std::string&) const {
  // A name that can be checked gets the full check, so a certificate for another host is still
  // refused.
  if (classify_server_name(server_name) != ServerNameKind::Unsupported) {
    return standard_verification(store, server_name, true);
  }
  // The chain first; only the name check is left out.
  if (!standard_verification(store, server_name, false)) return false;
  kLog.warn(fmt::format("skipping TLS cert name verification for server name: {}", server_name));
  return true;
}

TlsVerifierPtr make_default_tls_verifier(std::optional<std::string> fingerprint, bool skip, TrustedRootsPtr roots) {
  return std::make_shared<const DefaultTlsVerifier>(std::move(fingerprint), skip, std::move(roots));
}

TlsVerifierPtr web_pki_verifier(TrustedRootsPtr roots) {
  return std::make_shared<const DefaultTlsVerifier>(std::nullopt, false, std::move(roots));
}

void install_verifier(SSL_CTX* ctx, const TlsVerifier& verifier) {
  // The context takes its own reference to the store, but holds the verifier below as a bare
  // pointer.
  SSL_CTX_set1_cert_store(ctx, verifier.roots()->store());
  // An SSL copies this mode when it is created, so one made earlier would keep the old setting.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_callback, const_cast<TlsVerifier*>(&verifier));
}

// The SSL stores this object's address, so the object must stay in place and call unbind() before
// it is destroyed.
ConnectionCheck::ConnectionCheck(SSL* ssl, std::string server_name) : ssl_(ssl), server_name_(std::move(server_name)) {
  SSL_set_ex_data(ssl_, check_index(), this);
}

void ConnectionCheck::unbind() {
  // Clears the slot only if it still holds this check, leaving one bound later in place. A second
  // call finds ssl_ null and does nothing.
  if (ssl_ && check_of(ssl_) == this) SSL_set_ex_data(ssl_, check_index(), nullptr);
  ssl_ = nullptr;
}

}  // namespace vexo::engine::tls
