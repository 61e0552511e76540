// `identity authorize` end to end: the built binary against the built identity-signer, over
// loopback, in a temporary home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "certificate.pb.h"
#include "certs/create.h"
#include "certs/template.h"
#include "certs/verify.h"
#include "crypto/pem.h"
#include "identity/config.h"
#include "identity/revocation_db.h"
#include "rpc/server.h"
#include "signing/client.h"
#include "support/files.h"
#include "support/process.h"
#include "support/signer_process.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "tlsopts/test_pki.h"

namespace moxel::signing {
namespace {

namespace fs = std::filesystem;
using testing::OnTerminal;
using testing::Outcome;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using namespace std::chrono_literals;

// Said by commands that generated files before they asked the service; authorize generates none.
constexpr char kRetryLine[] =
    "(identity files were still generated and saved, if you try again existing files will be "
    "loaded)";

class AuthorizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "conf");
    // Both program paths are built from this variable, so it has to be set before the tests run.
    bin_ = std::getenv("MOXEL_BINARY_DIR");
    keeper_ = root_ / "ids" / "keeper";
    auto ca = nettest::NewCA();
    auto ident = nettest::NewIdentity(ca);
    identity::FullCAConfig ca_files{(keeper_ / "ca.cert").string(), (keeper_ / "ca.key").string()};
    identity::Config id_files{(keeper_ / "identity.cert").string(),
                              (keeper_ / "identity.key").string()};
    // Save returns an error value that is true on failure, hence ASSERT_FALSE. The keeper
    // directory is not created above, so saving has to make it.
    ASSERT_FALSE(ca_files.Save(ca));
    ASSERT_FALSE(id_files.Save(ident));
    // Taken after both saves, so the baseline holds four files: a certificate and a key each for
    // the CA and the identity.
    before_ = Files();
  }
  // Also runs for tests that never started the signer, so Stop has to accept that state.
  void TearDown() override { signer_.Stop(); }

  std::string SignerBin() { return bin_ + "/src/tools/identity-signer/identity-signer"; }

  // Creates the authority, writes the accepted tokens one to a line, and only then starts the
  // service, which is given both paths. A failed ASSERT here leaves this helper but not the
  // calling test.
  void StartSigner(const std::string& tokens = "good-token\nother-token\n") {
    auto r = RunProgram({SignerBin(), "setup", (root_ / "authority").string()}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the service is started on it.
    std::ofstream(root_ / "tokens") << tokens;
    std::string err = signer_.Start(SignerBin(), root_ / "authority", root_ / "tokens");
    ASSERT_EQ(err, "");
  }

  Outcome Authorize(const std::string& token, std::vector<std::string> extra = {},
                    const std::string& input = "", std::atomic<pid_t>* started = nullptr) {
    std::vector<std::string> argv = {
        bin_ + "/identity",       "authorize",    "keeper",      token, "--identity-dir",
        (root_ / "ids").string(), "--config-dir", conf_.string()};
    if (!signer_.addr.empty()) argv.insert(argv.end(), {"--signer.address", signer_.addr});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(
        argv, {"HOME=" + (root_ / "home").string(), "MOXEL_LOG_NOTIME=1", "PATH=/usr/bin:/bin"}, {},
        input, started);
  }

  // Every file of the keeper directory with its contents.
  std::map<std::string, std::string> Files() {
    // Keyed by file name, so two snapshots compare equal whatever order the directory lists its
    // entries in, while an added, missing or altered file makes them differ.
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(keeper_)) {
      m[e.path().filename()] = ReadFile(e.path());
    }
    return m;
  }

  // A parse error marks the test as failed but does not end it; the caller then gets an empty
  // vector.
  std::vector<crypto::Certificate> Chain(const std::string& text) {
    auto c = crypto::CertsFromPEM({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    EXPECT_TRUE(c) << c.error().String();
    return c ? *c : std::vector<crypto::Certificate>{};
  }

  TempDir root_{"moxel-authorize"};
  fs::path conf_ = root_ / "conf";
  fs::path keeper_;
  std::string bin_;
  testing::SignerProcess signer_;
  std::map<std::string, std::string> before_;
};

TEST_F(AuthorizeTest, AuthorizesAndBacksUp) {
  StartSigner();
  Outcome r = Authorize("good-token");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Identity successfully authorized using single use authorization token.\n"
            "Please back-up \"" +
                keeper_.string() + "\" to a safe location.\n");
  EXPECT_EQ(r.err.find("good-token"), std::string::npos) << "the token reached a log line";

  auto after = Files();
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after["ca.key"], before_["ca.key"]);
  EXPECT_EQ(after["identity.key"], before_["identity.key"]);
  std::string ca_backup, id_backup;
  for (const auto& [name, text] : after) {
    if (name.starts_with("ca.") && name != "ca.cert" && name != "ca.key") ca_backup = text;
    if (name.starts_with("identity.") && name != "identity.cert" && name != "identity.key") {
      id_backup = text;
    }
  }
  EXPECT_EQ(ca_backup, before_["ca.cert"]);
  EXPECT_EQ(id_backup, before_["identity.cert"]);

  auto root = Chain(ReadFile(root_ / "authority" / "root.cert"));
  auto old_ca = Chain(before_["ca.cert"]);
  auto old_id = Chain(before_["identity.cert"]);
  auto ca = Chain(after["ca.cert"]);
  auto id = Chain(after["identity.cert"]);
  ASSERT_EQ(ca.size(), 2u);
  ASSERT_EQ(id.size(), 3u);
  EXPECT_EQ(ca[1], root[0]);
  EXPECT_TRUE(ca[0].Key().Equal(old_ca[0].Key()));
  EXPECT_TRUE(std::equal(ca[0].RawSerialNumber().begin(), ca[0].RawSerialNumber().end(),
                         old_ca[0].RawSerialNumber().begin(), old_ca[0].RawSerialNumber().end()));
  EXPECT_EQ(id[0], old_id[0]);
  EXPECT_EQ(id[1], ca[0]);
  EXPECT_EQ(id[2], root[0]);
  EXPECT_FALSE(certs::VerifyPeerCertChains({}, {id}));
  // Revocation handling is on by default: its database was opened in the configuration dir.
  EXPECT_TRUE(fs::exists(root_ / "conf" / "revocations.db"));

  // The same token again: refused by the service, nothing changes.
  Outcome again = Authorize("good-token");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("error occurred while signing certificate: "), std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("already been used"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find(kRetryLine), std::string::npos) << again.err;
  EXPECT_EQ(Files(), after);
}

TEST_F(AuthorizeTest, RefusalsChangeNothing) {
  StartSigner();
  struct Case {
    std::string name, token;
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {"unknown token", "bad-token", {}, "authorization token is not valid"},
      {"empty whitelist",
       "good-token",
       {"--signer.tls.peer-ca-whitelist-path", (root_ / "empty.pem").string()},
       "not signed by any CA in the whitelist"},
  };
  std::ofstream(root_ / "empty.pem") << "";
  for (const auto& c : cases) {
    Outcome r = Authorize(c.token, c.flags);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find("error occurred while signing certificate: "), std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find(kRetryLine), std::string::npos) << c.name;
    EXPECT_EQ(Files(), before_) << c.name;
  }
}

// Uses two tokens because both runs are meant to succeed and a token works once.
TEST_F(AuthorizeTest, PinnedServiceAndForcedOffWhitelist) {
  StartSigner();
  // Pinned to the service's own root: accepted. The setting that turns the whitelist on is
  // ignored by this command.
  Outcome r = Authorize("good-token", {"--signer.tls.peer-ca-whitelist-path",
                                       (root_ / "authority" / "root.cert").string(),
                                       "--signer.tls.extensions.revocation=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Has to be checked before the next run, which leaves revocation at its default and may
  // therefore create the database.
  EXPECT_FALSE(fs::exists(root_ / "conf" / "revocations.db"));
  // Asks for the whitelist without naming a file for it; the run succeeds only if the setting has
  // no effect.
  Outcome forced = Authorize("other-token", {"--signer.tls.use-peer-ca-whitelist=true"});
  EXPECT_EQ(forced.status, 0) << forced.err;
}

// The revocation database lives in the configuration directory; a directory that nothing has
// made yet is made, private, before the request.
TEST_F(AuthorizeTest, MakesTheConfigurationDirectory) {
  StartSigner();
  conf_ = root_ / "fresh" / "conf";
  Outcome r = Authorize("good-token");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(conf_ / "revocations.db"));
  EXPECT_EQ(fs::status(conf_).permissions() & fs::perms::all, fs::perms::owner_all);
}

// While another command holds the revocation database, the command says which file is busy,
// before the token is sent: the same token still works once the file is free.
TEST_F(AuthorizeTest, BusyRevocationDatabaseIsNamedBeforeTheTokenIsSent) {
  StartSigner();
  const std::string db = (conf_ / "revocations.db").string();
  {
    auto held = identity::NewRevocationDB("kvfile://" + db);
    ASSERT_TRUE(held) << held.error().String();
    Outcome r = Authorize("good-token");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(db + " is in use by another command"), std::string::npos) << r.err;
    EXPECT_EQ(Files(), before_);
    (*held)->Close();
  }
  Outcome r = Authorize("good-token");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(AuthorizeTest, MissingIdentityFailsBeforeAnyConnection) {
  // Removes the files saved by SetUp, leaving the command no identity to load.
  fs::remove_all(keeper_);
  // Nothing listens at this address; the load error comes first.
  signer_.addr = "127.0.0.1:1";
  Outcome r = Authorize("good-token");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("file or directory not found error"), std::string::npos) << r.err;
  // A failed connection would be reported with these words, so their absence shows that the
  // command stopped before dialing.
  EXPECT_EQ(r.err.find("transport error"), std::string::npos) << r.err;
}

// A token that is not UTF-8 text cannot be sent as one; it is refused before any connection.
TEST_F(AuthorizeTest, TokenThatIsNotTextFailsBeforeAnyConnection) {
  // Nothing listens here, so a command that tried to connect first would fail with a transport
  // error instead of the expected message.
  signer_.addr = "127.0.0.1:1";
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so no decoder can accept this argument.
  Outcome r = Authorize("\xff\xfe");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the authorization token is not valid UTF-8 text"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("transport error"), std::string::npos) << r.err;
  EXPECT_EQ(Files(), before_);
}

// "-" as the token reads it from standard input, where other users cannot see it: the first
// line, its line ending not part of the token.
TEST_F(AuthorizeTest, TokenFromStandardInput) {
  StartSigner();
  Outcome r = Authorize("-", {}, "good-token\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The exit status alone would not show that the new certificates were written.
  EXPECT_NE(Files(), before_);
  // Covers a Windows line ending and a second line. The signer knows "other-token" but not
  // "bad-token", so success means that just the first line was sent, without its carriage return.
  EXPECT_EQ(Authorize("-", {}, "other-token\r\nbad-token\n").status, 0);
  // A used token read from standard input is refused by the service like any other.
  Outcome again = Authorize("-", {}, "good-token");
  EXPECT_NE(again.err.find("already been used"), std::string::npos) << again.err;
}

TEST_F(AuthorizeTest, UnusableTokenOnStandardInputFailsBeforeAnyConnection) {
  signer_.addr = "127.0.0.1:1";
  // Empty input and an empty first line count as no token, and a filled second line does not stand
  // in for it. The last case sends 4097 characters on one line, which is over the command's length
  // limit.
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", "no authorization token on standard input"},
      {"\n", "no authorization token on standard input"},
      {"\r\nsecond-line\n", "no authorization token on standard input"},
      {std::string(4097, 'x') + "\n", "the authorization token on standard input is longer than"},
  };
  for (const auto& c : cases) {
    Outcome r = Authorize("-", {}, c.input);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("transport error"), std::string::npos) << r.err;
    EXPECT_EQ(Files(), before_);
  }
}

// A service that answers with chains the command must not save.
TEST_F(AuthorizeTest, BadChainAnswersAreRefused) {
  auto service = std::make_shared<identity::FullIdentity>(nettest::NewNode());
  tlsopts::Config tls;
  tls.PeerIDVersions = "latest";
  tls.Extensions.Revocation = false;
  auto opts = tlsopts::NewOptions(service, tls);
  ASSERT_TRUE(opts);
  auto creds = (*opts)->ServerOption();
  ASSERT_TRUE(creds);
  // Set here and read by the handler, which runs on a thread of the server's.
  std::mutex mu;
  std::vector<std::string> answer;
  rpc::Server server(*creds);
  server.RegisterUnary(std::string(kSignMethod),
                       [&](const rpc::Call&, std::string_view) -> Result<std::string> {
                         node::SigningResponse resp;
                         // Held while the chain is copied into the response, so the test thread
                         // cannot replace it halfway.
                         std::lock_guard lock(mu);
                         for (const auto& c : answer) resp.add_chain(c);
                         return resp.SerializeAsString();
                       });
  auto lis = rpc::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis);
  // Port 0 lets the system pick a free port, so the real address has to be read back, and before
  // the listener is moved into the server.
  signer_.addr = (*lis)->Addr();
  server.Start(std::move(*lis));

  auto der = [](const crypto::Certificate& c) {
    return std::string(c.Raw().begin(), c.Raw().end());
  };
  auto other = nettest::NewCA();
  auto keeper_ca = Chain(before_["ca.cert"]);
  // Certificates for the keeper's CA key, signed by another authority, that are not what a
  // signing service may hand back: one declaring identity version 1 (another node ID), and a
  // leaf certificate.
  auto tmpl = certs::TemplateFromCertificate(keeper_ca[0]);
  for (auto& e : tmpl.Extensions) {
    if (e.id == "2.999.2.1") e.value = {1};
  }
  // The first key is the one being certified and the second one signs, so the result carries the
  // keeper's CA key under the other authority's signature.
  auto version1 = certs::CreateCertificate(keeper_ca[0].Key(), other.Key, tmpl, other.Cert);
  ASSERT_TRUE(version1) << version1.error().String();
  auto leaf_tmpl = certs::LeafTemplate();
  ASSERT_TRUE(leaf_tmpl);
  auto not_ca = certs::CreateCertificate(keeper_ca[0].Key(), other.Key, *leaf_tmpl, other.Cert);
  ASSERT_TRUE(not_ca) << not_ca.error().String();
  // Cases are built to reach different checks. "unsigned link" starts with the keeper's CA, but
  // the other authority never signed it. The last two chains have the right key and a genuine
  // signature, so only the version or the missing CA property can give them away.
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    std::string want;
  } cases[] = {
      {"empty", {}, "empty certificate chain"},
      {"malformed", {"not a certificate"}, "unable to parse certificate at index 0"},
      {"foreign key", {der(other.Cert)}, "another key"},
      {"unsigned link", {der(keeper_ca[0]), der(other.Cert)}, "invalid certificate chain"},
      {"own CA echoed", {der(keeper_ca[0])}, "no authority above this identity's CA"},
      {"other version", {der(*version1), der(other.Cert)}, "CA certificate for another node ID"},
      {"not a CA", {der(*not_ca), der(other.Cert)}, "not a CA certificate"},
  };
  for (const auto& c : cases) {
    {
      // The lock must be released before Authorize, which waits for the child to exit. The handler
      // needs the same mutex to answer that child, so holding it here would block both sides.
      std::lock_guard lock(mu);
      answer = c.chain;
    }
    // The handler ignores the request, so the token is arbitrary and can be repeated in each case.
    Outcome r = Authorize("any-token");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(Files(), before_) << c.name;
  }
  // The handler refers to mu and answer on this stack frame, so the server is stopped before they
  // go out of scope.
  server.Stop();
}

// Ctrl-C while the service answers: the service has spent the token, so the command waits for
// the answer and saves it before it reacts.
TEST_F(AuthorizeTest, InterruptWhileTheServiceAnswersStillSaves) {
  auto service = std::make_shared<identity::FullIdentity>(nettest::NewNode());
  tlsopts::Config tls;
  tls.PeerIDVersions = "latest";
  tls.Extensions.Revocation = false;
  auto opts = tlsopts::NewOptions(service, tls);
  ASSERT_TRUE(opts);
  auto creds = (*opts)->ServerOption();
  ASSERT_TRUE(creds);
  auto authority = nettest::NewCA();
  auto keeper_ca = Chain(before_["ca.cert"]);
  auto signed_ca =
      certs::CreateCertificate(keeper_ca[0].Key(), authority.Key,
                               certs::TemplateFromCertificate(keeper_ca[0]), authority.Cert);
  ASSERT_TRUE(signed_ca) << signed_ca.error().String();
  std::atomic<pid_t> client{0};
  std::atomic<int> answered{0};
  rpc::Server server(*creds);
  server.RegisterUnary(std::string(kSignMethod),
                       [&](const rpc::Call&, std::string_view) -> Result<std::string> {
                         // The user presses Ctrl-C just as the answer goes out.
                         if (pid_t pid = client.load(); pid > 0) kill(pid, SIGINT);
                         node::SigningResponse resp;
                         for (const auto* c : {&*signed_ca, &authority.Cert}) {
                           resp.add_chain(std::string(c->Raw().begin(), c->Raw().end()));
                         }
                         answered++;
                         return resp.SerializeAsString();
                       });
  auto lis = rpc::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis);
  signer_.addr = (*lis)->Addr();
  server.Start(std::move(*lis));

  Outcome r = Authorize("one-time", {"--signer.tls.extensions.revocation=false"}, "", &client);
  server.Stop();
  ASSERT_EQ(answered.load(), 1);
  EXPECT_EQ(r.status, 0) << r.err;
  auto after = Files();
  EXPECT_EQ(Chain(after["ca.cert"]).at(0), *signed_ca) << r.err;
  EXPECT_EQ(Chain(after["identity.cert"]).at(1), *signed_ca);
  EXPECT_EQ(after.size(), 6u);
}

// "-" with standard input a terminal: a prompt on the terminal, the token not echoed, and the
// terminal as it was afterwards, however the command ends.
TEST_F(AuthorizeTest, TokenTypedAtATerminalIsNotEchoed) {
  StartSigner();
  constexpr char kPrompt[] = "Authorization token (not shown): ";
  std::vector<std::string> argv = {bin_ + "/identity", "authorize",
                                   "keeper",           "-",
                                   "--identity-dir",   (root_ / "ids").string(),
                                   "--config-dir",     (root_ / "conf").string(),
                                   "--signer.address", signer_.addr};
  std::vector<std::string> env = {"HOME=" + (root_ / "home").string(), "MOXEL_LOG_NOTIME=1",
                                  "PATH=/usr/bin:/bin"};
  auto exited = [](int code) {
    return [code](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == code; };
  };
  auto killed = [](int sig) {
    return [sig](int status) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; };
  };
  struct Case {
    std::string name;
    std::function<void(OnTerminal&)> act;
    std::function<bool(int status)> want;
  } cases[] = {
      {"typed", [](OnTerminal& t) { EXPECT_TRUE(t.Type("good-token\n")); }, exited(0)},
      {"interrupt", [](OnTerminal& t) { ::kill(t.pid(), SIGINT); }, exited(1)},
      {"termination", [](OnTerminal& t) { ::kill(t.pid(), SIGTERM); }, exited(1)},
      // The second one comes while the first is being handled, or after the command ended.
      {"two interrupts",
       [](OnTerminal& t) {
         ::kill(t.pid(), SIGINT);
         t.WaitFor("Got a signal from the OS");
         ::kill(t.pid(), SIGINT);
       },
       [&](int status) { return exited(1)(status) || killed(SIGINT)(status); }},
      {"hang-up", [](OnTerminal& t) { ::kill(t.pid(), SIGHUP); }, killed(SIGHUP)},
      {"quit", [](OnTerminal& t) { ::kill(t.pid(), SIGQUIT); }, killed(SIGQUIT)},
  };
  for (const auto& c : cases) {
    OnTerminal term(argv, env);
    ASSERT_GT(term.pid(), 0) << c.name;
    ASSERT_TRUE(term.WaitFor(kPrompt)) << c.name << ": " << term.Screen();
    EXPECT_FALSE(term.Echo()) << c.name << ": echo is on at the prompt";
    c.act(term);
    int status = term.Wait();
    ASSERT_NE(status, -1) << c.name << ": still running";
    EXPECT_TRUE(c.want(status)) << c.name << ": " << status << "\n" << term.Screen();
    EXPECT_TRUE(term.Echo()) << c.name << ": the terminal was left without echo";
    EXPECT_EQ(term.Screen().find("good-token"), std::string::npos) << c.name << ": echoed";
  }
  // Typed, the token authorized the identity.
  EXPECT_NE(Files(), before_);
}

}  // namespace
}  // namespace moxel::signing
