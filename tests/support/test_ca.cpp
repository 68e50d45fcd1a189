/*
 * Makes a self-signed authority, a server key with a signing request, and a server certificate
 * signed by that authority, each by an openssl command through run(). Later commands read the
 * files that earlier ones wrote, so their order matters. An ordinary certificate comes from
 * `openssl x509`; an expired one takes the longer way through `openssl ca`.
 */
#include "support/test_ca.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <spawn.h>
#include <stdexcept>
#include <vector>

#include "support/test_env.h"

// POSIX leaves this declaration to the program; run() passes it on so that openssl gets the
// environment of the test.
extern char** environ;

namespace varneth::test {

namespace {
void run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A failed spawn leaves no child, so waitpid is skipped then. Death by a signal counts as
    // failure like a nonzero exit code. The message uses argv[1], the subcommand, so callers must
    // pass at least two entries.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl failed: " + argv[1]);
}
}  // namespace

TestCa make_test_ca(const std::filesystem::path& dir, bool expired_server) {
    std::filesystem::create_directories(dir);
    TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto ca_key = dir / "ca.key";
    const auto csr = dir / "server.csr";
    const auto ext = dir / "server.ext";
    // Clients match the address they connect to against subjectAltName, so the IP entry is needed
    // for 127.0.0.1. Both ways of signing read this file.
    write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    // -nodes leaves the key unencrypted; otherwise openssl would ask for a passphrase.
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", ca_key.string(), "-out", ca.ca_cert.string(), "-days", "2", "-subj",
         "/CN=Varneth Test CA"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         ca.server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
    if (!expired_server) {
        run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.ca_cert.string(), "-CAkey",
             ca_key.string(), "-CAcreateserial", "-out", ca.server_cert.string(), "-days", "2", "-extfile",
             ext.string()});
        return ca;
    }
    // `openssl x509` cannot date a certificate back; `openssl ca` can, with a database of its own.
    const auto db = dir / "ca-db";
    std::filesystem::create_directories(db / "new");
    // `openssl ca` expects its index and serial files to exist: an empty index means nothing was
    // issued yet.
    write_file(db / "index.txt", "");
    write_file(db / "serial", "01\n");
    const auto conf = dir / "ca.cnf";
    write_file(conf, "[ca]\ndefault_ca=d\n[d]\ndatabase=" + (db / "index.txt").string() +
                         "\nserial=" + (db / "serial").string() + "\nnew_certs_dir=" + (db / "new").string() +
                         "\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n");
    // -batch suppresses the confirmation questions. The policy in ca.cnf demands just a common
    // name, which the request supplies as 127.0.0.1.
    run({"openssl",     "ca",
         "-batch",      "-config",
         conf.string(), "-notext",
         "-startdate",  "20200101000000Z",
         "-enddate",    "20200102000000Z",
         "-in",         csr.string(),
         "-out",        ca.server_cert.string(),
         "-cert",       ca.ca_cert.string(),
         "-keyfile",    ca_key.string(),
         "-extfile",    ext.string()});
    return ca;
}

}  // namespace varneth::test
