/* The floor of a process that does chk's job: no C library, raw system calls
 * only. It really does the work: it frames a Request holding the address, sends
 * it in one write, reads one answer frame, walks the Response's wire format
 * (required ip and status, action, unknown fields skipped), prints the verdict
 * name and exits with its number.
 *
 *   refclient SOCKET [ADDRESS]     ADDRESS defaults to 1.2.3.4
 *
 * Exit statuses as chk's: the action's number; 4 when no whole frame arrives;
 * 125 with "ERROR" on standard error for any failure. x86-64 Linux only. */

typedef unsigned long u64;
typedef long i64;

enum {
  SYS_read = 0,
  SYS_write = 1,
  SYS_socket = 41,
  SYS_connect = 42,
  SYS_exit_group = 231,
};
enum { AF_UNIX = 1, SOCK_STREAM = 1, SOCK_CLOEXEC = 02000000 };
enum { EINTR = 4 };

static i64 sys1(i64 n, i64 a) {
  i64 r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a) : "rcx", "r11", "memory");
  return r;
}
static i64 sys3(i64 n, i64 a, i64 b, i64 c) {
  i64 r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

static __attribute__((noreturn)) void die(int status) {
  for (;;) sys1(SYS_exit_group, status);
}

static __attribute__((noreturn)) void fail(void) {
  sys3(SYS_write, 2, (i64) "ERROR\n", 6);
  die(125);
}

static u64 cstrlen(const char* s) {
  u64 n = 0;
  while (s[n]) n++;
  return n;
}

/* The compiler may emit calls to these for plain loops and copies. */
void* memcpy(void* dst, const void* src, u64 n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  while (n--) *d++ = *s++;
  return dst;
}
void* memset(void* dst, int c, u64 n) {
  unsigned char* d = dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}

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

/* Reads a varint at *p (below end); 0 on a cut-off or overlong one. */
static int get_varint(const unsigned char** p, const unsigned char* end, u64* v) {
  u64 x = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (*p >= end) return 0;
    unsigned char b = *(*p)++;
    x |= (u64)(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      *v = x;
      return 1;
    }
  }
  return 0;
}

/* The Response's action, or -1 when the payload is malformed or lacks ip or status. */
static i64 response_action(const unsigned char* p, const unsigned char* end) {
  int seen_ip = 0, seen_status = 0;
  unsigned action = 0;
  while (p < end) {
    u64 tag, v;
    if (!get_varint(&p, end, &tag)) return -1;
    unsigned wire = (unsigned)(tag & 7);
    u64 field = tag >> 3;
    if (field == 0 || wire == 3 || wire == 4) return -1;
    switch (wire) {
      case 0:
        if (!get_varint(&p, end, &v)) return -1;
        if (field == 2) seen_status = 1;
        if (field == 3) action = (unsigned)v;
        break;
      case 2:
        if (!get_varint(&p, end, &v) || v > (u64)(end - p)) return -1;
        if (field == 1) seen_ip = 1;
        p += v;
        break;
      case 1:
        if ((u64)(end - p) < 8) return -1;
        p += 8;
        break;
      case 5:
        if ((u64)(end - p) < 4) return -1;
        p += 4;
        break;
      default:
        return -1;
    }
    if ((field == 1 && wire != 2) || ((field == 2 || field == 3) && wire != 0)) return -1;
  }
  if (!seen_ip || !seen_status) return -1;
  return (i64)action;
}

static __attribute__((noreturn, used)) void start_c(u64* sp) {
  i64 argc = (i64)sp[0];
  char** argv = (char**)(sp + 1);
  if (argc < 2) fail();
  const char* path = argv[1];
  const char* addr = argc >= 3 ? argv[2] : "1.2.3.4";

  /* sockaddr_un: family, then the path, NUL-terminated. */
  struct {
    unsigned short family;
    char path[108];
  } sa;
  u64 plen = cstrlen(path);
  if (plen == 0 || plen >= sizeof sa.path) fail();
  sa.family = AF_UNIX;
  memcpy(sa.path, path, plen + 1);

  i64 fd = sys3(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail();
  if (sys3(SYS_connect, fd, (i64)&sa, (i64)(2 + plen + 1)) < 0) fail();

  /* Frame: 2-byte big-endian length, then the Request. */
  u64 alen = cstrlen(addr);
  if (alen > 60000) fail();
  unsigned char* q = out + 2;
  *q++ = 0x0A;
  u64 n = alen;
  while (n >= 0x80) {
    *q++ = (unsigned char)(n | 0x80);
    n >>= 7;
  }
  *q++ = (unsigned char)n;
  memcpy(q, addr, alen);
  q += alen;
  memcpy(q, kRequestTail, sizeof kRequestTail);
  q += sizeof kRequestTail;
  u64 payload = (u64)(q - out) - 2;
  out[0] = (unsigned char)(payload >> 8);
  out[1] = (unsigned char)payload;
  if (sys3(SYS_write, fd, (i64)out, (i64)(payload + 2)) != (i64)(payload + 2)) fail();

  /* One answer frame: more than two bytes, then the whole announced payload. */
  u64 have = 0;
  for (;;) {
    if (have > 2) {
      u64 len = ((u64)in[0] << 8) | in[1];
      if (have >= len + 2) {
        i64 action = response_action(in + 2, in + 2 + len);
        if (action < 0) fail();
        char line[16];
        u64 ln = 0;
        if ((unsigned)action < sizeof kActionNames / sizeof kActionNames[0]) {
          const char* name = kActionNames[action];
          ln = cstrlen(name);
          memcpy(line, name, ln);
        } else {
          /* Signed decimal of the 32-bit value. */
          int sv = (int)(unsigned)action;
          unsigned uv = sv < 0 ? 0u - (unsigned)sv : (unsigned)sv;
          char digits[12];
          int nd = 0;
          do {
            digits[nd++] = (char)('0' + uv % 10);
            uv /= 10;
          } while (uv);
          if (sv < 0) line[ln++] = '-';
          while (nd) line[ln++] = digits[--nd];
        }
        line[ln++] = '\n';
        sys3(SYS_write, 1, (i64)line, (i64)ln);
        die((int)(action & 0xFF));
      }
    }
    if (have == sizeof in) fail();
    i64 r = sys3(SYS_read, fd, (i64)(in + have), (i64)(sizeof in - have));
    if (r == -EINTR) continue;
    if (r < 0) fail();
    if (r == 0) die(4);
    have += (u64)r;
  }
}

/* The kernel leaves argc at the stack pointer; hand it to C with the stack
 * aligned as a call expects. */
__asm__(
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call start_c\n"
    "  hlt\n");
