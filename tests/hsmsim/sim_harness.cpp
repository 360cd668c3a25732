// sim_harness.cpp - process and socket helpers of the simulator tests.
#include "sim_harness.h"

#include "hsm_child.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace simtest {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/hsmsim-test-XXXXXX";
  char *p = mkdtemp(tmpl);
  path = p ? p : "/tmp";
}

TempDir::~TempDir() {
  // When mkdtemp failed, path is plain /tmp; the prefix test keeps the destructor from removing
  // that.
  if (path.rfind("/tmp/hsmsim-test-", 0) == 0) {
    std::string cmd = "rm -rf '" + path + "'";
    int rc = std::system(cmd.c_str());
    (void)rc;
  }
}

Simulator::~Simulator() {
  // After stop or wait_exit the process id is -1, so a simulator that has already ended is not
  // signalled again.
  if (pid_ > 0) stop();
}

// spawn starts the simulator with its standard error in more.log (when
// named) and more.in_child run before the exec; the port it printed.
static int spawn(const std::vector<std::string> &args, const StartOptions &more, pid_t *pid) {
  return hsmtest::start_child(args, pid, [&more] {
    if (!more.log.empty()) {
      // Runs in the child before the exec, so the test's own standard error is unaffected.
      // Appending keeps the output of an earlier start with the same log.
      int fd = open(more.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) dup2(fd, 2);
    }
    if (more.in_child) more.in_child();
  });
}

bool Simulator::start(const std::string &lmk, const std::string &state, const std::string &host,
                      const StartOptions &more) {
  host_ = host;
  std::string listen = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
  std::vector<std::string> args = {HSMSIM_PATH, "--listen", listen, "--log-level", "W"};
  if (!lmk.empty()) {
    args.push_back("--lmk");
    args.push_back(lmk);
  }
  if (!state.empty()) {
    args.push_back("--state");
    args.push_back(state);
  }
  // The test's options come last, so they override the usual ones: the last of a repeated option
  // counts.
  args.insert(args.end(), more.args.begin(), more.args.end());
  pid_t pid = -1;
  port_ = spawn(args, more, &pid);
  // Stored even when no port was reported, so that the process can still be waited for.
  pid_ = pid;
  return port_ > 0;
}

int Simulator::stop(int sig) {
  // Without this guard kill(-1) would signal every process the user may signal.
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  return wait_exit();
}

int Simulator::wait_exit() {
  if (pid_ <= 0) return -1;
  int status = hsmtest::wait_child(pid_);
  // Once the process has been collected, its number may be given to another one, so it must not be
  // used again.
  pid_ = -1;
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Failures are not reported here: fd_ stays -1, connected() is false, and receive returns false.
Client::Client(const Simulator &sim, int receive_buffer) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  std::string port = std::to_string(sim.port());
  if (getaddrinfo(sim.host().c_str(), port.c_str(), &hints, &res) != 0) return;
  fd_ = socket(res->ai_family, SOCK_STREAM, 0);
  if (fd_ >= 0 && receive_buffer > 0) {
    // Has to precede connect, because the TCP window scale is settled in the handshake from the
    // buffer size.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (fd_ >= 0 && connect(fd_, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd_);
    fd_ = -1;
  }
  freeaddrinfo(res);
  if (fd_ >= 0) {
    // Limits each wait for data to 60 seconds; after that recv fails and receive returns false, so
    // a silent server cannot hang the test.
    timeval tv{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::send_raw(const Bytes &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool Client::send(const Bytes &msg) { return send_raw(hsmtest::framed(msg)); }

// TCP keeps no message boundaries, so one recv may return less than asked for. A result of 0 means
// that the peer has closed.
static bool read_exact(int fd, char *p, std::size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool Client::receive(Bytes *msg) {
  unsigned char prefix[2];
  if (fd_ < 0 || !read_exact(fd_, reinterpret_cast<char *>(prefix), 2)) return false;
  // The prefix has its high byte first: 01 02 is 256 + 2 = 258. A length of zero makes the read
  // below succeed at once with an empty message.
  msg->assign((prefix[0] << 8) | prefix[1], '\0');
  return read_exact(fd_, &(*msg)[0], msg->size());
}

Bytes Client::exchange(const Bytes &msg) {
  Bytes r;
  if (!send(msg) || !receive(&r)) return Bytes();
  return r;
}

static std::string slurp(const std::string &path) {
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

Finished run_program(const std::vector<std::string> &args) {
  TempDir dir;
  // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
  // parent waits for it.
  std::string out = dir.file("out"), err = dir.file("err");
  Finished r;
  pid_t child = fork();
  if (child < 0) return r;
  if (child == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit leaves out the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

bool closed_by_peer(int fd, int max_ms) {
  // Polls in rounds of 100 ms: a max_ms of 250 gives rounds at 0, 100 and 200, and a max_ms of 0
  // still gives one.
  for (int waited = 0; waited <= max_ms; waited += 100) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      char buf[512];
      ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // Received data is dropped and the wait goes on. An error such as a connection reset counts
      // as closed too.
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }
  return false;
}

Bytes frame(const std::string &header, const std::string &code, const Bytes &fields,
            const std::string &trace) {
  return hsmtest::message(header + code + fields, trace);
}

Response parse(const Bytes &msg) {
  Response r;
  // Eight bytes of header, code and error plus eight of X'19', trace and zero make 16, the size of
  // an answer without fields. In one of 20 bytes the fields are bytes 8 to 11, X'19' is byte 12
  // and the trace is bytes 13 to 18.
  if (msg.size() < 16 || msg[msg.size() - 8] != '\x19' || msg.back() != '\0') return r;
  r.header = msg.substr(0, 4);
  r.code = msg.substr(4, 2);
  r.error = msg.substr(6, 2);
  r.fields = msg.substr(8, msg.size() - 16);
  r.trace = msg.substr(msg.size() - 7, 6);
  r.ok = true;
  return r;
}

// Reads one DER tag-length header; the content length, or -1.
static long der_item(const Bytes &d, std::size_t *at, unsigned char tag) {
  if (*at + 2 > d.size() || static_cast<unsigned char>(d[*at]) != tag) return -1;
  std::size_t len = static_cast<unsigned char>(d[*at + 1]);
  *at += 2;
  // A set high bit means that the low bits count the length bytes that follow: 82 01 0A is 256 +
  // 10 = 266. More than two such bytes are refused, as is the indefinite form with none.
  if (len & 0x80) {
    std::size_t k = len & 0x7f;
    if (k == 0 || k > 2 || *at + k > d.size()) return -1;
    len = 0;
    for (std::size_t i = 0; i < k; ++i) len = (len << 8) | static_cast<unsigned char>(d[*at + i]);
    *at += k;
  }
  // On success *at stands on the first content byte, and the content is known to lie inside the
  // buffer.
  return *at + len <= d.size() ? static_cast<long>(len) : -1;
}

EVP_PKEY *public_key_from_der(const Bytes &der) {
  std::size_t at = 0;
  if (der_item(der, &at, 0x30) < 0) return nullptr;
  BIGNUM *parts[2] = {nullptr, nullptr};
  // The SEQUENCE header has been stepped over but not its content, so the two INTEGERs are read in
  // order: modulus, then exponent.
  for (auto &part : parts) {
    long len = der_item(der, &at, 0x02);
    if (len <= 0) return nullptr;
    // Reads the bytes as an unsigned number, so a modulus with its top bit set does not turn
    // negative.
    part = BN_bin2bn(reinterpret_cast<const unsigned char *>(der.data() + at),
                     static_cast<int>(len), nullptr);
    at += static_cast<std::size_t>(len);
  }
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, parts[0]);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, parts[1]);
  // The builder refers to the two numbers until this call, so they must not be freed before it.
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(parts[0]);
  BN_free(parts[1]);
  // The caller owns the returned key and releases it with EVP_PKEY_free.
  return key;
}

}  // namespace simtest
