// Planted for the layering checker's test; never built.
#include "kep/planted.h"

#include <openssl/evp.h>  // forbidden: OpenSSL outside src/platform
#include <unistd.h>       // forbidden: POSIX outside base, fsutil, platform

#include <string>

#include "agent/capture/capture.h"  // forbidden: kep may not reach agent
#include "base/error.h"
#include "platform/crypto/crypto.h"
#include "platform/net/tls.h"  // forbidden: kep reaches only platform/crypto
#include "testing/temp_dir.h"  // forbidden: library code including test support
