#include <chk/client.h>
