"""check.py: asks the verdict daemon what to do with one visitor and prints the
answer. Usage: check.py SOCKET IP [USER-AGENT]; exit status 0 when answered."""
import sys

import chk_client


def main(argv):
    if len(argv) < 3:
        print(f"usage: {argv[0]} SOCKET IP [USER-AGENT]", file=sys.stderr)
        return 2
    request = chk_client.Request(
        ip=argv[2],
        ua=argv[3] if len(argv) > 3 else "",
        headers=[("Accept-Language", "de")],
    )
    try:
        answer = chk_client.ask(request, socket=argv[1], timeout=2.0)
    except chk_client.NoAnswer:
        print("the daemon closed the connection without an answer", file=sys.stderr)
        return 1
    except chk_client.ExchangeFailed as e:
        print(e.text, file=sys.stderr)
        return 1
    print(f"action: {answer.action_name} ({answer.action})")
    print(f"ip: {answer.ip}")
    if answer.splashredirect:
        print(f"redirect: {answer.splashredirect.location}")
        print(f"cookie: {answer.splashredirect.cookie}")
    for name, value in answer.headers:
        print(f"header: {name}\n  value: {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
