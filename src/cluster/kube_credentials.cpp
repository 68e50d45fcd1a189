/*
 * Turns a kubeconfig user into the headers and client certificate pair that a request carries.
 * create() resolves whatever is fixed for the life of the source and rejects bad settings early;
 * get() then picks one way to authenticate and passes its result through complete(), which adds
 * impersonation headers and the fallback certificate. Tokens read from files live in one
 * mutex-guarded map shared by the whole process, while a source itself is not modified after
 * create(). After a 401, refused() takes back the credentials get() handed out and uses the read
 * time or generation stored in them to drop the matching cached entry.
 */
#include "cluster/kube_credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "cluster/exec_credential.h"
#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::cluster::kube_credentials";
using Clock = std::chrono::steady_clock;

// Takes the oldest error of this thread's OpenSSL queue and empties the rest, so that a later
// check cannot report a stale failure. An empty queue yields code 0, which callers see as "no PEM
// data".
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no PEM data";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Parses the key only to prove that it can be parsed; the key object is freed at once and callers
// go on using the PEM text.
Result<void> check_key(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key) return make_error("unusable client key: {}", openssl_error());
    EVP_PKEY_free(key);
    return {};
}

Result<void> check_client_pair(const std::string& cert, const std::string& key) {
    // True when exactly one of the two is empty. Both empty passes here and succeeds below, since
    // a user without a client certificate is valid.
    if (cert.empty() != key.empty())
        return make_error("the user has a client certificate without a key, or a key without a certificate");
    if (cert.empty()) return {};
    if (auto ok = check_certificates(cert, "client certificate"); !ok) return ok;
    return check_key(key);
}

// Token files, shared by every client of the process: path -> the token and when it was read.
struct TokenFiles {
    std::mutex mutex;
    struct Entry {
        std::string token;
        Clock::time_point read_at;
    };
    std::map<std::string, Entry> entries;
};
TokenFiles token_files;

// The casts matter: std::isspace is undefined for negative values, which a plain char holding a
// non-ASCII byte can have.
std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    return std::string(s);
}

// The lock is held across the file read, so concurrent callers wait and then share one fresh entry
// instead of each reading the file. With the 50-second limit, an entry aged 49 s is returned from
// the map and one aged exactly 50 s is read again.
Result<TokenFiles::Entry> token_from_file(const std::string& path) {
    std::lock_guard lock(token_files.mutex);
    auto it = token_files.entries.find(path);
    // Taken before the read, so the token's age is never underestimated.
    const auto now = Clock::now();
    if (it != token_files.entries.end() && now - it->second.read_at < TOKEN_FILE_REREAD_AFTER)
        return it->second;
    auto text = read_text_file(path, "tokenFile");
    if (!text) {
        // As client-go: a token read before serves on while the file cannot be read.
        if (it != token_files.entries.end()) {
            // read_at stays old here, so the next call tries the file again. Once
            // token_file_refused() has erased the entry there is nothing to fall back on, and the
            // read error is returned.
            LOG_ERROR("Could not read the token file again, keeping the token read before: {}", text.error());
            return it->second;
        }
        return std::unexpected(text.error());
    }
    // Trimming removes the newline that usually ends such a file; complete() would reject the
    // header otherwise. A blank file is cached as an empty token.
    TokenFiles::Entry e{trimmed(*text), now};
    token_files.entries[path] = e;
    return e;
}

// Erases the entry unless it was read after the refused one. If a request used a token read at
// second 100 and the file was read again at second 130, its late 401 leaves the newer entry alone.
void token_file_refused(const std::string& path, Clock::time_point read_at) {
    std::lock_guard lock(token_files.mutex);
    auto it = token_files.entries.find(path);
    if (it != token_files.entries.end() && it->second.read_at <= read_at) token_files.entries.erase(it);
}

bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    // '%' is left out of this set on purpose: a literal percent sign becomes %25 and cannot be
    // mistaken for the start of an escape.
    return std::string_view("!#$&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<std::string> read_text_file(const std::string& path, std::string_view what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error("Failed to read {} {}: {}", what, path, std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One certificate is enough, and a bundle may hold several; other PEM blocks, such as keys, are
// not counted. A null result from the parser leaves the count at 0 and so ends in the error.
Result<void> check_certificates(const std::string& pem, std::string_view what) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    int certs = 0;
    if (infos) {
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
            if (sk_X509_INFO_value(infos, i)->x509) ++certs;
        // Frees the entries together with the stack.
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    if (certs == 0) return make_error("unusable {}: {}", what, openssl_error());
    ERR_clear_error();
    return {};
}

// Works on bytes, not characters: "a/b" becomes "a%2Fb", as '/' is 0x2F, giving HEX[2] and
// HEX[15]. The loop variable is unsigned so that the shift stays within 0 to 15.
std::string impersonate_extra_header_key(std::string_view key) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : key) {
        if (is_token_char(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::optional<std::string> removed_auth_provider_message(std::string_view name) {
    if (name == "gcp")
        return "The gcp auth plugin has been removed.\nPlease use the \"gke-gcloud-auth-plugin\" "
               "kubectl/client-go "
               "credential plugin instead.\nSee "
               "https://cloud.google.com/blog/products/containers-kubernetes/kubectl-auth-changes-in-gke for "
               "further details";
    if (name == "azure")
        return "The azure auth plugin has been removed.\nPlease use the https://github.com/Azure/kubelogin "
               "kubectl/client-go credential plugin instead.\nSee "
               "https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
               "#client-go-credential-plugins for further details";
    return std::nullopt;
}

Result<std::shared_ptr<const CredentialSource>> CredentialSource::create(const KubeCluster& cluster,
                                                                         const KubeUser& user,
                                                                         std::string ca_pem) {
    // The constructor is private, so std::make_shared cannot be used; shared ownership is required
    // because get() calls shared_from_this().
    std::shared_ptr<CredentialSource> s(new CredentialSource());
    s->cluster_ = cluster;
    s->user_ = user;
    s->ca_pem_ = std::move(ca_pem);

    if (!user.auth_provider.empty()) {
        if (auto removed = removed_auth_provider_message(user.auth_provider))
            return make_error("{}", *removed);
        // client-go knows only the oidc provider, whose id-token is a bearer token.
        if (user.auth_provider != "oidc")
            return make_error("no Auth Provider found for name \"{}\"", user.auth_provider);
    }

    // Inline data wins over a path, and the file is then not opened. Files are read once, so a
    // certificate replaced on disk is seen only by a newly created source.
    if (!user.client_certificate_data.empty()) {
        s->cert_pem_ = user.client_certificate_data;
    } else if (!user.client_certificate.empty()) {
        auto pem = read_text_file(user.client_certificate, "client-certificate");
        if (!pem) return std::unexpected(pem.error());
        s->cert_pem_ = std::move(*pem);
    }
    if (!user.client_key_data.empty()) {
        s->key_pem_ = user.client_key_data;
    } else if (!user.client_key.empty()) {
        auto pem = read_text_file(user.client_key, "client-key");
        if (!pem) return std::unexpected(pem.error());
        s->key_pem_ = std::move(*pem);
    }
    // Runs after both halves are resolved, because one may come from inline data and the other
    // from a file.
    if (auto ok = check_client_pair(s->cert_pem_, s->key_pem_); !ok) return std::unexpected(ok.error());

    // A non-empty static_bearer_ makes get() ignore every other method. The id-token therefore
    // counts only when token, token file and username are all absent, but it does take precedence
    // over an exec plugin.
    if (!user.token.empty()) {
        s->static_bearer_ = user.token;
    } else if (user.token_file.empty() && user.username.empty() && !user.auth_provider_id_token.empty()) {
        s->static_bearer_ = user.auth_provider_id_token;
    }

    if (!user.impersonate.empty()) s->impersonation_.push_back("Impersonate-User: " + user.impersonate);
    if (!user.impersonate_uid.empty())
        s->impersonation_.push_back("Impersonate-Uid: " + user.impersonate_uid);
    for (const auto& g : user.impersonate_groups)
        s->impersonation_.push_back("Impersonate-Group: " + g);
    // Each value gets its own header: key "a/b" with values x and y gives
    // "Impersonate-Extra-a%2Fb: x" and "Impersonate-Extra-a%2Fb: y".
    for (const auto& [key, values] : user.impersonate_extra) {
        if (key.empty()) return make_error("'as-user-extra' has an empty key");
        for (const auto& v : values)
            s->impersonation_.push_back("Impersonate-Extra-" + impersonate_extra_header_key(key) + ": " + v);
    }
    std::vector<std::string> fixed = s->impersonation_;
    // Joined only for the line break test below and never sent. A line break inside a value would
    // end its header early and start another one.
    fixed.push_back(s->static_bearer_ + user.username + user.password);
    for (const auto& h : fixed)
        if (h.find_first_of("\r\n") != std::string::npos)
            return make_error("credentials or impersonation settings contain a line break");
    return std::shared_ptr<const CredentialSource>(std::move(s));
}

// Must mirror the order in get(): with both a username and an exec plugin, get() sends Basic and
// never runs the plugin, so a retry could not bring anything new.
bool CredentialSource::refreshable() const {
    return static_bearer_.empty() && (!user_.token_file.empty() || (user_.exec && user_.username.empty()));
}

// Tests only the headers get() added, since create() has already tested the impersonation ones.
// Certificate and key are replaced together, so a plugin's certificate is never paired with the
// kubeconfig's key.
Result<RequestCredentials> CredentialSource::complete(RequestCredentials c) const {
    for (const auto& h : c.headers)
        if (h.find_first_of("\r\n") != std::string::npos)
            return make_error("the credential contains a line break");
    c.headers.insert(c.headers.end(), impersonation_.begin(), impersonation_.end());
    if (c.cert_pem.empty()) {
        c.cert_pem = cert_pem_;
        c.key_pem = key_pem_;
    }
    return c;
}

// The first configured method wins: static bearer, token file, basic, exec plugin. With none of
// them the request still carries impersonation headers and any client certificate.
void CredentialSource::get(const RuntimeHandle& runtime,
                           std::function<void(Result<RequestCredentials>)> done) const {
    RequestCredentials c;
    if (!static_bearer_.empty()) {
        c.headers.push_back("Authorization: Bearer " + static_bearer_);
        done(complete(std::move(c)));
        return;
    }
    if (!user_.token_file.empty()) {
        auto token = token_from_file(user_.token_file);
        if (!token) {
            done(std::unexpected(token.error()));
            return;
        }
        // After a failed re-read this is the older read time, which still matches the cached entry
        // if the server refuses the token.
        c.token_file_read_at = token->read_at;
        if (!token->token.empty()) c.headers.push_back("Authorization: Bearer " + token->token);
        done(complete(std::move(c)));
        return;
    }
    if (!user_.username.empty()) {
        c.headers.push_back("Authorization: Basic " + base64_encode(user_.username + ":" + user_.password));
        done(complete(std::move(c)));
        return;
    }
    if (!user_.exec) {
        done(complete(std::move(c)));
        return;
    }
    // Holds this source while the plugin runs; the callback may outlive the client.
    auto self = shared_from_this();
    get_exec_credential(
        runtime, *user_.exec, cluster_, ca_pem_,
        [self, done = std::move(done)](Result<ExecCredentialData> cred) {
            if (!cred) {
                done(std::unexpected(cred.error()));
                return;
            }
            RequestCredentials c;
            // Kept for refused(), which treats 0 as "not from a plugin".
            c.exec_generation = cred->generation;
            if (!cred->token.empty()) c.headers.push_back("Authorization: Bearer " + cred->token);
            if (!cred->client_certificate_pem.empty()) {
                // A plugin's pair did not exist when create() ran its checks, so it is checked
                // here, and the error names the plugin's command.
                if (auto ok = check_client_pair(cred->client_certificate_pem, cred->client_key_pem); !ok) {
                    done(wrap_error(ok.error(), fmt::format("exec plugin '{}'", self->user_.exec->command)));
                    return;
                }
                c.cert_pem = cred->client_certificate_pem;
                c.key_pem = cred->client_key_pem;
            }
            done(self->complete(std::move(c)));
        });
}

// Static and basic credentials carry neither mark, so for them this does nothing.
void CredentialSource::refused(const RequestCredentials& used) const {
    if (used.token_file_read_at && !user_.token_file.empty())
        token_file_refused(user_.token_file, *used.token_file_read_at);
    if (used.exec_generation != 0 && user_.exec)
        invalidate_exec_credential(*user_.exec, cluster_, used.exec_generation);
}

}  // namespace varneth
