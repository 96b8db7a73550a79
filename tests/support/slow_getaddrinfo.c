/* Test-only LD_PRELOAD library: name resolution of "slow.invalid" takes 8 seconds, as with a
 * nameserver that does not answer; every other name resolves as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  typedef int (*real_t)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  real_t real = (real_t)dlsym(RTLD_NEXT, "getaddrinfo");
  if (node != NULL && strcmp(node, "slow.invalid") == 0) {
    sleep(8);
    return EAI_NONAME;
  }
  return real(node, service, hints, res);
}
