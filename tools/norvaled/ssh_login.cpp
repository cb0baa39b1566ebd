#include "ssh_login.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "auth.h"
#include "norvaled.h"
#include "platform.h"
#include "ssh_config.h"

namespace {

constexpr const char* k_not_known = " is not known (";
constexpr const char* k_auth_failed = "SSH authentication failed";
constexpr std::array<const char*, 5> k_default_keys = {"id_rsa", "id_ecdsa", "id_ecdsa_sk",
                                                       "id_ed25519", "id_ed25519_sk"};

struct login {
    serve_options& o;
    ssh_settings cfg;
    std::string home;
    std::string connect_host;
    std::string host_members; // the auth-text members about the host key
    std::string known_hosts;  // the file checked and added to; empty when none
};

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string member(const char* key, const std::string& value) {
    return std::string(",\"") + key + "\":\"" + auth_escape(value) + "\"";
}

int32_t attempt(login& l, const std::string& members) {
    std::string auth = "{\"_\":0" + l.host_members + members + "}";
    const int32_t rc =
        norvaled_connect(l.connect_host.c_str(), l.o.ssh_port, l.o.user.c_str(), auth.c_str());
    auth.assign(auth.size(), ' '); // secrets need not stay in memory
    return rc;
}

bool last_error_has(const char* text) {
    return std::string(norvaled_last_error()).find(text) != std::string::npos;
}

// "SHA256:..." from the library's "is not known (SHA256:...)".
std::string unknown_fingerprint() {
    const std::string e = norvaled_last_error();
    const std::size_t at = e.find(k_not_known);
    if (at == std::string::npos) return "";
    const std::size_t start = at + std::strlen(k_not_known);
    return e.substr(start, e.find(')', start) - start);
}

std::string shown_host(const login& l) {
    if (l.o.ssh_port == 22) return l.connect_host;
    return "[" + l.connect_host + "]:" + std::to_string(l.o.ssh_port);
}

bool ask_about_host(const login& l, const std::string& fp) {
    std::string answer;
    const std::string question = "The authenticity of host '" + shown_host(l) +
                                 "' can't be established.\nHost key fingerprint is " + fp +
                                 ".\nThis key is not known by any other names.\n"
                                 "Are you sure you want to continue connecting (yes/no)? ";
    std::string prompt = question;
    for (;;) {
        if (!platform_prompt(prompt, true, answer)) return false;
        if (answer == "yes") return true;
        if (answer == "no") return false;
        prompt = "Please type 'yes' or 'no': ";
    }
}

// The pin keeps the key added the one that was shown (or accepted): a server that changes
// its key between the two connects is refused.
void accept_host_key(login& l, const std::string& fp) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(l.known_hosts).parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
    l.host_members += member("host_key_sha256", fp) + ",\"known_hosts_add\":true";
    if (l.cfg.hash_known_hosts) l.host_members += ",\"known_hosts_hash\":true";
}

// The host-key members for the first connect, from the options and the configuration.
void plan_host_key(login& l) {
    if (l.o.insecure_any_host_key) return;
    if (!l.o.host_key_sha256.empty()) {
        l.host_members = member("host_key_sha256", l.o.host_key_sha256);
        return;
    }
    l.known_hosts =
        !l.cfg.user_known_hosts.empty() ? l.cfg.user_known_hosts : l.home + "/.ssh/known_hosts";
    l.host_members = member("known_hosts", l.known_hosts);
}

// After a connect that found the host unknown: the global file, then the policy. True when
// the connect should be made again with l.host_members.
bool settle_unknown_host(login& l, bool& global_tried, std::string& usage_err) {
    const std::string fp = unknown_fingerprint();
    const std::string global =
        !l.cfg.global_known_hosts.empty() ? l.cfg.global_known_hosts : "/etc/ssh/ssh_known_hosts";
    if (!global_tried && exists(global)) {
        global_tried = true;
        l.host_members = member("known_hosts", global);
        return true;
    }
    l.host_members = member("known_hosts", l.known_hosts);
    const std::string& strict = l.cfg.strict_host_key_checking;
    if (l.o.accept_new_host_key || strict == "accept-new" || strict == "no") {
        accept_host_key(l, fp);
        return true;
    }
    if (strict != "yes" && platform_has_terminal()) {
        if (!ask_about_host(l, fp)) {
            usage_err = "host key verification failed: the host key of " + shown_host(l) +
                        " was not accepted";
            return false;
        }
        accept_host_key(l, fp);
        return true;
    }
    usage_err = "SSH host key for " + l.connect_host + " is not known (" + fp +
                "); if that is the server's key, give --host-key-sha256 " + fp +
                " or --accept-new-host-key, or add it to " + l.known_hosts;
    return false;
}

// One connect with the host-key steps settled first.
int32_t connect_once(login& l, const std::string& members, std::string& usage_err) {
    bool global_tried = false;
    for (;;) {
        const int32_t rc = attempt(l, members);
        if (rc == 0 || !last_error_has(k_not_known)) return rc;
        if (!settle_unknown_host(l, global_tried, usage_err)) return 0;
    }
}

std::vector<std::string> key_candidates(const login& l) {
    std::vector<std::string> keys;
    std::vector<std::string> names = l.cfg.identity_files;
    if (names.empty())
        for (const char* k : k_default_keys)
            names.push_back(l.home + "/.ssh/" + k);
    for (const std::string& k : names) {
        // Security-key (sk) keys need a helper libssh2 does not have here.
        if (k.size() > 3 && k.compare(k.size() - 3, 3, "_sk") == 0) continue;
        if (exists(k)) keys.push_back(k);
    }
    return keys;
}

// The members for one key, asking for its passphrase when it needs one; false to skip it.
bool key_members(const std::string& key, std::string& out) {
    out = member("key_path", key);
    if (!key_file_encrypted(key)) return true;
    std::string phrase;
    if (!platform_prompt("Enter passphrase for key '" + key + "': ", false, phrase) ||
        phrase.empty())
        return false;
    out += member("passphrase", phrase);
    phrase.assign(phrase.size(), ' ');
    return true;
}

// As ssh: the agent, the identity files, then the password (which the library gives to
// keyboard-interactive when the server takes only that).
int32_t login_as_ssh_does(login& l, std::string& usage_err) {
    const std::vector<std::string> keys = key_candidates(l);
    bool first = true;
    int32_t rc = NORVALED_E_SSH;
    const auto try_members = [&](const std::string& members) {
        rc = connect_once(l, members, usage_err);
        first = false;
        return rc == 0 && usage_err.empty();
    };
    // The agent first, alone: that connect also settles the host key, so the question
    // about an unknown host comes before any passphrase is asked for, as in ssh.
    if (!l.cfg.identities_only) {
        if (try_members(",\"agent\":true")) return 0;
        if (!usage_err.empty() || !last_error_has(k_auth_failed)) return rc;
    }
    for (const std::string& key : keys) {
        std::string members;
        if (!key_members(key, members)) continue;
        if (try_members(members)) return 0;
        if (!usage_err.empty() || !last_error_has(k_auth_failed)) return rc;
    }
    std::string password;
    if (!platform_prompt(l.o.user + "@" + l.connect_host + "'s password: ", false, password))
        return first ? connect_once(l, "", usage_err) : rc;
    rc = connect_once(l, member("password", password), usage_err);
    password.assign(password.size(), ' ');
    return rc;
}

std::string read_head(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string base64_decode(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

} // namespace

bool key_file_encrypted(const std::string& path) {
    const std::string head = read_head(path);
    constexpr std::string_view k_openssh = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const std::size_t begin = head.find(k_openssh);
    if (begin == std::string::npos)
        return head.find("ENCRYPTED") != std::string::npos; // PEM: Proc-Type or PKCS#8
    // "openssh-key-v1\0", then the cipher name as a length-prefixed string.
    const std::string blob = base64_decode(head.substr(begin + k_openssh.size()));
    constexpr std::size_t k_magic = 15;
    if (blob.size() < k_magic + 4) return false;
    const auto len =
        static_cast<std::size_t>((static_cast<unsigned char>(blob[k_magic]) << 24) |
                                 (static_cast<unsigned char>(blob[k_magic + 1]) << 16) |
                                 (static_cast<unsigned char>(blob[k_magic + 2]) << 8) |
                                 static_cast<unsigned char>(blob[k_magic + 3]));
    return blob.compare(k_magic + 4, len, "none") != 0;
}

int32_t ssh_login(serve_options& o, std::string& usage_err) {
    login l{o, {}, platform_home_dir(), {}, {}, {}};
    const std::string local_user = platform_user_name();
    if (!read_ssh_settings(o.host, o.ssh_config_file, l.home, local_user, o.user, l.cfg, usage_err))
        return 0;
    l.connect_host = l.cfg.host_name.empty() ? o.host : l.cfg.host_name;
    if (o.user.empty()) o.user = !l.cfg.user.empty() ? l.cfg.user : local_user;
    if (o.ssh_port == 0) o.ssh_port = l.cfg.port > 0 && l.cfg.port < 65536 ? l.cfg.port : 22;
    if (o.user.empty()) {
        usage_err = "no user name: give sftp://USER@HOST/PATH or --sftp USER@HOST";
        return 0;
    }
    plan_host_key(l);
    // --key or --password-env name the one way to log in, as they always have.
    const bool named = !o.key_path.empty() || !o.password_env.empty();
    std::string auth;
    if (named && !build_auth_text(o, auth, usage_err)) return 0;
    std::printf("connecting to %s@%s:%d ...\n", o.user.c_str(), l.connect_host.c_str(), o.ssh_port);
    std::fflush(stdout);
    if (!named) return login_as_ssh_does(l, usage_err);
    auth.erase(0, 1);
    auth.pop_back();
    const int32_t rc = connect_once(l, auth.empty() ? "" : "," + auth, usage_err);
    auth.assign(auth.size(), ' ');
    return rc;
}
