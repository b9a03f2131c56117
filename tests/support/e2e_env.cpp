// SPDX-License-Identifier: Apache-2.0
#include "support/e2e_env.h"
#include "support/mbedtls_owners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "http/net.h"

namespace testsupport {

namespace {

// The IPv4 address the system resolver gives for host, or "".
std::string resolve_ipv4(const std::string &host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    // Only the first address is looked at. The AF_INET hint is what makes the sockaddr_in cast
    // below valid.
    if (getaddrinfo(host.c_str(), "80", &hints, &res) != 0 || !res) return "";
    char text[64] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

// Empty when 127.0.0.1:80 can be bound now, else why not.
std::string port_80_problem() {
    net::Socket s(socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    // Without this, connections of an earlier run still in TIME_WAIT could make the bind fail
    // although no server holds the port.
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return std::string("cannot bind 127.0.0.1:80: ") + strerror(errno);
    return "";
}

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Waits for a TCP port while the process is alive; bounded.
bool wait_alive(ChildProcess &p, const std::string &host, int port) {
    // Many short tries with a liveness check before each let a child that dies at startup end the
    // wait early, instead of using up the whole limit.
    for (int i = 0; i < 100; i++) {
        if (!p.running()) return false;
        if (wait_for_port(host, port, 100)) return true;
    }
    return false;
}


}  // namespace

std::string e2e_world_problem() {
    // A name that does not resolve comes back as "" and fails the same comparison, so the message
    // then shows empty quotes. The port is tried last, once the names are known to be right.
    for (const std::string &name : kE2eNames) {
        std::string ip = resolve_ipv4(name);
        if (ip != "127.0.0.1") return name + " resolves to '" + ip + "', not 127.0.0.1: run me through tests/e2e/run-isolated";
    }
    std::string front = resolve_ipv4(kFrontName);
    if (front != "127.0.0.2") return kFrontName + " resolves to '" + front + "', not 127.0.0.2";
    return port_80_problem();
}

std::string e2e_ipv6_problem() {
    for (const Ipv6Name &n : {kGood6, kWrong6, kDead6}) {
        addrinfo hints{};
        hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(n.name.c_str(), "80", &hints, &res) != 0 || !res) return n.name + " has no IPv6 address here";
        char text[64] = "";
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, text, sizeof text);
        freeaddrinfo(res);
        // This compares text, so the addresses in the header must be spelled the way inet_ntop
        // writes them: lower case with the longest zero run shortened, as in 2001:db8:10::10.
        if (n.ipv6 != text) return n.name + " resolves to " + text + ", not " + n.ipv6;
        net::Socket s(socket(AF_INET6, SOCK_STREAM, 0));
        // The port stays 0, so the kernel picks a free one: the bind shows that the address exists
        // on this machine, not that port 80 is free on it.
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, n.ipv6.c_str(), &a.sin6_addr);
        if (!s.valid() || bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return "cannot bind " + n.ipv6 + ": " + strerror(errno) + " (no IPv6 in this namespace?)";
    }
    return "";
}

MockDns::MockDns() {
    // Another process can take a port between free_port() and the server's own bind, so each of up
    // to three attempts draws a new pair.
    for (int attempt = 0; attempt < 3 && !ok_; attempt++) {
        dns_port_ = free_port();
        management_port_ = free_port();
        while (management_port_ == dns_port_) management_port_ = free_port();
        // address() reads dns_port_, which therefore has to be set before this call. ok_ becomes
        // true only when both ports accept TCP connections, so records can be added as soon as the
        // constructor returns.
        ok_ = process_.start({pebble_program("pebble-challtestsrv"), "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
                              "-dns01", address(), "-http01", "", "-https01", "", "-tlsalpn01", "",
                              "-management", "127.0.0.1:" + std::to_string(management_port_)},
                             {}, dir_.file("challtestsrv.log")) &&
              wait_alive(process_, "127.0.0.1", management_port_) && wait_alive(process_, "127.0.0.1", dns_port_);
    }
}

bool MockDns::add_a(const std::string &host, const std::string &ipv4) { return add_record("/add-a", host, ipv4); }

bool MockDns::add_aaaa(const std::string &host, const std::string &ipv6) {
    return add_record("/add-aaaa", host, ipv6);
}

bool MockDns::add_record(const std::string &path, const std::string &host, const std::string &address) {
    std::string error;
    std::string port = std::to_string(management_port_);
    net::Socket s = net::connect_tcp("127.0.0.1", port.c_str(), 5000, 5000, &error);
    if (!s.valid()) return false;
    // Host and address go into the JSON unescaped, so they must not contain quotes or backslashes.
    std::string body = "{\"host\":\"" + host + "\",\"addresses\":[\"" + address + "\"]}";
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (!net::send_all(s.get(), req.data(), req.size())) return false;
    char reply[512];
    // Only the status line matters, so one read is enough to judge the reply; one byte is kept
    // back for the terminator. A reply shorter than the 12 characters compared below counts as
    // failure.
    ssize_t n = net::recv_some(s.get(), reply, sizeof reply - 1);
    if (n <= 0) return false;
    reply[n] = '\0';
    return strncmp(reply, "HTTP/1.1 200", 12) == 0;
}

E2eCa::E2eCa() {
    // Pebble needs the address of a working DNS server. Without one pebble_ stays null and ok() is
    // false, so callers must check ok() before using the accessors that dereference pebble_.
    if (!dns_.ok()) return;
    pebble_ = std::make_unique<Pebble>(PebbleOptions{.http_port = 80, .dns_server = dns_.address()});
}

std::string E2eCa::output() const {
    std::string out = "--- challtestsrv\n" + dns_.output();
    // Pebble may be missing here, so that the DNS server's log can still explain a failed start.
    if (pebble_) out += "--- pebble\n" + pebble_->output();
    return out;
}

bool Nginx::start(const std::string &servers, const std::vector<std::string> &listens) {
    // Stopping first lets a test call start() again with other server blocks; the directory is
    // reused and the configuration overwritten.
    stop();
    const std::string &d = dir_.path();
    // nginx creates the body, proxy and other temporary directories itself, but not their parent.
    // The result is ignored because the directory already exists on a second start.
    mkdir((d + "/tmp").c_str(), 0700);
    // One process that stays the (namespace) root user: no worker switches
    // to an account a user namespace cannot map, and the web root inside the
    // test's owner-only temporary directory stays readable.
    std::string conf = "master_process off;\nuser root root;\nworker_processes 1;\nerror_log " + d + "/error.log info;\npid " + d +
                       "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n    access_log " + d +
                       "/access.log;\n    client_body_temp_path " + d + "/tmp/body;\n    proxy_temp_path " + d +
                       "/tmp/proxy;\n    fastcgi_temp_path " + d + "/tmp/fastcgi;\n    uwsgi_temp_path " + d +
                       "/tmp/uwsgi;\n    scgi_temp_path " + d + "/tmp/scgi;\n    default_type application/octet-stream;\n" +
                       servers + "}\n";
    const std::string conf_path = dir_.file("nginx.conf");
    if (!write_text(conf_path, conf)) return false;
    // With "daemon off" nginx stays the direct child. If it went to the background, the started
    // process would exit and wait_alive would report failure. The -e option covers errors raised
    // before the configuration is read.
    if (!process_.start({"nginx", "-p", d, "-c", conf_path, "-e", d + "/error.log", "-g", "daemon off;"}, {},
                        dir_.file("nginx.out")))
        return false;
    for (const std::string &l : listens) {
        // The last colon separates the port, since IPv6 addresses contain colons too:
        // "[2001:db8::1]:80" gives host "[2001:db8::1]", then "2001:db8::1" without brackets, and
        // port 80. Every entry must carry a port.
        size_t colon = l.rfind(':');
        std::string host = l.substr(0, colon);
        if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);  // "[v6]:80"
        if (!wait_alive(process_, host, std::stoi(l.substr(colon + 1)))) return false;
    }
    return true;
}

std::string Nginx::output() const {
    return read_file(dir_.file("nginx.out")) + read_file(dir_.file("error.log")) +
           "--- access\n" + read_file(dir_.file("access.log"));
}

std::string nginx_proxy_server(const std::string &listen, int upstream_port) {
    return "    server {\n        listen " + listen + ";\n        server_name _;\n"
           "        location /.well-known/acme-challenge/ {\n"
           "            proxy_pass http://127.0.0.1:" + std::to_string(upstream_port) + ";\n"
           "            proxy_set_header Host $host;\n        }\n"
           "        location / { return 404; }\n    }\n";
}

std::string nginx_webroot_server(const std::string &listen, const std::string &root) {
    // The full request path is looked up below root, so a token file belongs in
    // root/.well-known/acme-challenge/. Such files have no extension and would otherwise get the
    // http block's application/octet-stream type.
    return "    server {\n        listen " + listen + ";\n        server_name _;\n        root " + root + ";\n"
           "        location /.well-known/acme-challenge/ { default_type text/plain; try_files $uri =404; }\n"
           "        location / { return 404; }\n    }\n";
}

std::string nginx_fixed_server(const std::string &listen, const std::string &directive) {
    // The directive is pasted in as it is, so it must bring its own semicolon.
    return "    server {\n        listen " + listen + ";\n        server_name _;\n        location / { " + directive +
           " }\n    }\n";
}

StoredCertificate inspect_certificate(const std::string &chain_path, const std::string &key_path) {
    StoredCertificate out;
    CrtOwner crt;
    // A positive result means that some certificates in the file could not be parsed; that counts
    // as a failure too.
    if (mbedtls_x509_crt_parse_file(&crt.v, chain_path.c_str()) != 0) {
        out.problem = "cannot parse " + chain_path;
        return out;
    }
    // The first certificate is the list head inside crt. The names and the key check below use
    // that one alone, so the leaf must come first in the file.
    for (const mbedtls_x509_crt *c = &crt.v; c && c->raw.len; c = c->next) out.chain_length++;
    // The first list entry is embedded in the certificate; without the extension its buf.p is null
    // and the loop ends at once.
    for (const mbedtls_x509_sequence *s = &crt.v.subject_alt_names; s && s->buf.p; s = s->next) {
        if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME))
            out.dns_names.emplace_back(reinterpret_cast<const char *>(s->buf.p), s->buf.len);
        char text[INET6_ADDRSTRLEN];
        if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_IP_ADDRESS) &&
            (s->buf.len == 4 || s->buf.len == 16) &&
            inet_ntop(s->buf.len == 4 ? AF_INET : AF_INET6, s->buf.p, text, sizeof text))
            out.ip_addresses.emplace_back(text);
    }
    RngOwner rng;
    const char pers[] = "e2e-inspect";
    if (mbedtls_ctr_drbg_seed(&rng.drbg, mbedtls_entropy_func, &rng.entropy,
                              reinterpret_cast<const unsigned char *>(pers), sizeof pers - 1) != 0) {
        out.problem = "drbg seed failed";
        return out;
    }
    PkOwner key;
    // Mbed TLS wants a random source for parsing and for the pair check, hence the seeding first.
    // No password is passed, so an encrypted key ends up in problem.
    if (mbedtls_pk_parse_keyfile(&key.v, key_path.c_str(), nullptr, mbedtls_ctr_drbg_random, &rng.drbg) != 0) {
        out.problem = "cannot parse " + key_path;
        return out;
    }
    out.key_matches = mbedtls_pk_check_pair(&crt.v.pk, &key.v, mbedtls_ctr_drbg_random, &rng.drbg) == 0;
    return out;
}

int mode_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    // The mask drops the file type and keeps the set-id and sticky bits: 0100600 becomes 0600.
    // stat follows symbolic links, so the mode is the target's.
    return (int)(st.st_mode & 07777);
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
    // readdir gives no particular order; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testsupport
