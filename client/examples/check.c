/* check: asks the verdict daemon what to do with one visitor and prints the
 * answer. Usage: check SOCKET IP [USER-AGENT]; exit status 0 when answered. */
#include <chk/client.h>
#include <stdio.h>
#include <string.h>

/* Texts are pointer and length, and may hold any byte. */
static void print_text(const char* label, chk_text t) {
  printf("%s: ", label);
  fwrite(t.ptr, 1, t.len, stdout);
  putchar('\n');
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s SOCKET IP [USER-AGENT]\n", argv[0]);
    return 2;
  }
  const char* socket_path = argv[1];
  int status = 1;
  chk_request* req = chk_request_new();
  chk_exchange* x = chk_exchange_new();
  if (req == NULL || x == NULL) {
    fputs("out of memory\n", stderr);
    goto done;
  }
  if (chk_request_set_ip(req, argv[2], strlen(argv[2])) < 0 ||
      (argc > 3 && chk_request_set_ua(req, argv[3], strlen(argv[3])) < 0) ||
      chk_request_add_header(req, "Accept-Language", 15, "de", 2) < 0) {
    fputs("request too large\n", stderr);
    goto done;
  }

  /* Connects, sends, waits for the answer: two seconds at most in all. */
  switch (chk_exchange_run(x, socket_path, strlen(socket_path), req, 2000)) {
    case CHK_ANSWERED: {
      const chk_response* resp = chk_exchange_response(x);
      int32_t action = chk_response_action(resp);
      chk_text name = chk_action_name(action);
      printf("action: %.*s (%d)\n", (int)name.len, name.ptr, (int)action);
      print_text("ip", chk_response_ip(resp));
      if (chk_response_has_splashredirect(resp)) {
        print_text("redirect", chk_response_splashredirect_location(resp));
        print_text("cookie", chk_response_splashredirect_cookie(resp));
      }
      for (size_t i = 0; i < chk_response_header_count(resp); i++) {
        print_text("header", chk_response_header_name(resp, i));
        print_text("  value", chk_response_header_value(resp, i));
      }
      status = 0;
      break;
    }
    case CHK_NO_ANSWER:
      fputs("the daemon closed the connection without an answer\n", stderr);
      break;
    case CHK_FAILED: {
      chk_text err = chk_exchange_error(x);
      fwrite(err.ptr, 1, err.len, stderr);
      fputc('\n', stderr);
      break;
    }
    default: /* a negative code: an argument out of range, nothing sent */
      fputs("bad arguments\n", stderr);
      break;
  }

done:
  chk_exchange_free(x);
  chk_request_free(req);
  return status;
}
