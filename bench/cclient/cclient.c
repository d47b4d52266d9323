/* The floor of any program on the C library that does chk's job: a static C
 * program on glibc, no C++. It does the same exchange as bench/refclient, but
 * through the C library's start-up and its system call wrappers: it frames a
 * Request holding the address, sends it in one write, reads one answer frame,
 * walks the Response's wire format (required ip and status, action, unknown
 * fields skipped), prints the verdict name and exits with its number.
 *
 *   cclient SOCKET [ADDRESS]     ADDRESS defaults to 1.2.3.4
 *
 * Exit statuses as chk's: the action's number; 4 when no whole frame arrives;
 * 125 with "ERROR" on standard error for any failure. */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char* const kActionNames[] = {
    "PASS",
    "SPLASH",
    "DENY",
    "SPLASH_PASS",
    "NOTFOUND",
    "BADREQ",
    "CAPTCHA_BADATYPES",
    "CAPTCHA",
    "CAPTCHA_PASS",
    "COUNTRY_BLACK_DENY",
};

/* Request: ip (field 1) = address, then ua, url, uid, captcha, host, locale
 * (fields 2, 3, 4, 6, 7, 8) empty, as chk writes it. */
static const unsigned char kRequestTail[] = {0x12, 0, 0x1A, 0, 0x22, 0, 0x32, 0, 0x3A, 0, 0x42, 0};

static unsigned char out[65536 + 16];
static unsigned char in[65536];

static void fail(void) {
  (void)write(2, "ERROR\n", 6);
  exit(125);
}

/* Reads a varint at *p (below end); 0 on a cut-off or overlong one. */
static int get_varint(const unsigned char** p, const unsigned char* end, uint64_t* v) {
  uint64_t x = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (*p >= end) return 0;
    unsigned char b = *(*p)++;
    x |= (uint64_t)(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      *v = x;
      return 1;
    }
  }
  return 0;
}

/* The Response's action, or -1 when the payload is malformed or lacks ip or status. */
static int64_t response_action(const unsigned char* p, const unsigned char* end) {
  int seen_ip = 0, seen_status = 0;
  unsigned action = 0;
  while (p < end) {
    uint64_t tag, v;
    if (!get_varint(&p, end, &tag)) return -1;
    unsigned wire = (unsigned)(tag & 7);
    uint64_t field = tag >> 3;
    if (field == 0 || wire == 3 || wire == 4) return -1;
    if ((field == 1 && wire != 2) || ((field == 2 || field == 3) && wire != 0)) return -1;
    switch (wire) {
      case 0:
        if (!get_varint(&p, end, &v)) return -1;
        if (field == 2) seen_status = 1;
        if (field == 3) action = (unsigned)v;
        break;
      case 2:
        if (!get_varint(&p, end, &v) || v > (uint64_t)(end - p)) return -1;
        if (field == 1) seen_ip = 1;
        p += v;
        break;
      case 1:
        if ((uint64_t)(end - p) < 8) return -1;
        p += 8;
        break;
      case 5:
        if ((uint64_t)(end - p) < 4) return -1;
        p += 4;
        break;
      default:
        return -1;
    }
  }
  if (!seen_ip || !seen_status) return -1;
  return (int64_t)action;
}

static void print_verdict(unsigned action) {
  char line[16];
  size_t n = 0;
  if (action < sizeof kActionNames / sizeof kActionNames[0]) {
    n = strlen(kActionNames[action]);
    memcpy(line, kActionNames[action], n);
  } else {
    /* Signed decimal of the 32-bit value. */
    int sv = (int)action;
    unsigned uv = sv < 0 ? 0u - (unsigned)sv : (unsigned)sv;
    char digits[12];
    int nd = 0;
    do {
      digits[nd++] = (char)('0' + uv % 10);
      uv /= 10;
    } while (uv);
    if (sv < 0) line[n++] = '-';
    while (nd) line[n++] = digits[--nd];
  }
  line[n++] = '\n';
  (void)write(1, line, n);
}

int main(int argc, char** argv) {
  if (argc < 2) fail();
  const char* path = argv[1];
  const char* addr = argc >= 3 ? argv[2] : "1.2.3.4";

  struct sockaddr_un sa;
  size_t plen = strlen(path);
  if (plen == 0 || plen >= sizeof sa.sun_path) fail();
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path, plen + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail();
  if (connect(fd, (const struct sockaddr*)&sa,
              (socklen_t)(offsetof(struct sockaddr_un, sun_path) + plen + 1)) < 0)
    fail();

  /* Frame: 2-byte big-endian length, then the Request. */
  size_t alen = strlen(addr);
  if (alen > 60000) fail();
  unsigned char* q = out + 2;
  *q++ = 0x0A;
  for (size_t n = alen;; n >>= 7) {
    if (n < 0x80) {
      *q++ = (unsigned char)n;
      break;
    }
    *q++ = (unsigned char)(n | 0x80);
  }
  memcpy(q, addr, alen);
  q += alen;
  memcpy(q, kRequestTail, sizeof kRequestTail);
  q += sizeof kRequestTail;
  size_t payload = (size_t)(q - out) - 2;
  out[0] = (unsigned char)(payload >> 8);
  out[1] = (unsigned char)payload;
  if (write(fd, out, payload + 2) != (ssize_t)(payload + 2)) fail();

  /* One answer frame: more than two bytes, then the whole announced payload. */
  size_t have = 0;
  for (;;) {
    if (have > 2) {
      size_t len = ((size_t)in[0] << 8) | in[1];
      if (have >= len + 2) {
        int64_t action = response_action(in + 2, in + 2 + len);
        if (action < 0) fail();
        print_verdict((unsigned)action);
        return (int)(action & 0xFF);
      }
    }
    if (have == sizeof in) fail();
    ssize_t r = read(fd, in + have, sizeof in - have);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail();
    if (r == 0) return 4;
    have += (size_t)r;
  }
}
