// All of gostcrypto: the record-protection primitives of the TLS 1.2 GOST suites.
#pragma once

#include "gostcrypto/ctr_acpkm.h"
#include "gostcrypto/gost28147.h"
#include "gostcrypto/kuznyechik.h"
#include "gostcrypto/magma.h"
#include "gostcrypto/omac.h"
#include "gostcrypto/record_seal.h"
#include "gostcrypto/streebog.h"
#include "gostcrypto/tlstree.h"
#include "gostcrypto/wipe.h"
