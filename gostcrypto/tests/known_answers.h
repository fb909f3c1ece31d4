// Known answers of the primitives as flat tables, one loop per table in
// known_answer_test.cpp. Each table is a run of rows of C strings ended by
// nullptr; a row starts with its name (where the vector is published).
//
// Sources: the standards and RFCs named in each row, and the public test
// files of the GOST engine (test_*.c, test/*.t), libgcrypt (tests/basic.c)
// and nettle (testsuite/streebog-test.c) as shipped in Debian's source
// packages. Not here: what gostcrypto does not implement (CFB, CBC, OFB,
// GOST R 34.11-94, HMAC on Streebog-512, OMAC-ACPKM) and the engine's 3 and
// 4 GiB rows.
//
// Byte strings are hex. A message may be written in pieces separated by
// spaces, "hex*n" standing for n copies of hex. An expected output starting
// with "..." is the tail of the output, and "head...tail" checks both ends.
#pragma once

namespace gostcrypto_test {
namespace kat {

// GOST 28147-89 S-box sets by name (libgcrypt cipher/gost-s-box.c; RFC 4357).
// Sixteen hex digits per S-box, k1 first: digit v of S-box i is its output for input v.
// Row: name, k1..k8.
const char* const sboxes[] = {
    "gostr3411-94-test",
    "4a92d80e6b1c7f53eb4c6dfa23810759581da342efc7609b7da1089fe46cb253"
    "6c715fd84a9e03b24ba0721d36859cfedb413f590ae7682c1fd057a4923e6b8c",
    "cryptopro-3411",
    "a4568137dce092bf5f402db91763cea87fce94103b526a8d4a7c0f28e165db93"
    "764b9c2a180efd357624d9f0a15b8ec3de41705a3c8f629b13a95b4f867ed02c",
    "test-89",
    "42f59108e3bcd7a6c9fe813a274d60b5d8ec739a15246f0be9b25f710dc6a438"
    "3e59680dab7c21f48f6b19c5d37a0e249bc0367548ef1a2dc652b09d3e7af418",
    "cryptopro-a",
    "96328b17a4efc0d537e98af0526cb4d1e462b3d8cf5a0719e7acd13902b4f856"
    "b5198df0e423c7a63adc120b75948fe61d297a608c45f3bebaf50ce8623917d4",
    "cryptopro-b",
    "84b135092eacd67f012a4d5c973fb86eec0a92db758f3614750db6123acf4e98"
    "27cf95ab140d68e383264debc17fa09552ab91c374d06f8e04be8371a296fd5c",
    "cryptopro-c",
    "1bc29d0f458ea763017db4528efc9a63825049fa37cd6e1b36015da8b297efc4"
    "8db0451293ce6fa7c9b18e247365a0fda968de20f35b41c77405a2fec61bd938",
    "cryptopro-d",
    "fc2a645079ed1b83b634cfe27d805a911cb0fe65ad48937215eca70d62b493f8"
    "0c89d2ab73654ef180f325eb1a47c9d6306f1e92d8c4ba571a68fb04c3597d2e",
    "tc26-z",
    "c462a5b9e8d703f168239a5c1e47bd0fb3582fade174c960c821d4f670a53e9b"
    "7f5a816d093eb42c5df692cab78143e08e25691cf4b0da3717ed05834fa69cb2",
    nullptr,
};

// Streebog digests.
// Row: name, digest bits, message, digest.
const char* const streebog_kat[] = {
    "M1 (RFC 6986 10.1.1; engine test_digest.c, libgcrypt basic.c, nettle streebog-test.c)",
    "512",
    "3031323334353637383930313233343536373839303132333435363738393031"
    "32333435363738393031323334353637383930313233343536373839303132",
    "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa"
    "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48",
    "M1 (RFC 6986 10.1.2; engine, libgcrypt, nettle)",
    "256",
    "3031323334353637383930313233343536373839303132333435363738393031"
    "32333435363738393031323334353637383930313233343536373839303132",
    "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500",
    "M2 (RFC 6986 10.2.1; engine, libgcrypt, nettle)",
    "512",
    "d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20"
    "f120eceef0ff20f1f2f0e5ebe0ece820ede020f5f0e0e1f0fbff20efebfaeafb"
    "20c8e3eef0e5e2fb",
    "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376"
    "035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b6460143b03dabac9fb28",
    "M2 (RFC 6986 10.2.2; engine, libgcrypt, nettle)",
    "256",
    "d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20"
    "f120eceef0ff20f1f2f0e5ebe0ece820ede020f5f0e0e1f0fbff20efebfaeafb"
    "20c8e3eef0e5e2fb",
    "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50",
    "engine test_digest.c: zero length string (M3)",
    "512",
    "",
    "8e945da209aa869f0455928529bcae4679e9873ab707b55315f56ceb98bef0a7"
    "362f715528356ee83cda5f2aac4c6ad2ba3a715c1bcd81cb8e9f90bf4c1c1a8a",
    "engine test_digest.c: zero length string (M3)",
    "256",
    "",
    "3f539a213e97c802cc229d474c6aa32a825a360b2a933a949fd925208d9ce1bb",
    "engine test_digest.c: 64 bytes of zero (M4)",
    "512",
    "00*64",
    "b0fd29ac1b0df441769ff3fdb8dc564df67721d6ac06fb28ceffb7bbaa7948c6"
    "c014ac999235b58cb26fb60fb112a145d7b4ade9ae566bf2611402c552d20db7",
    "engine test_digest.c: 64 bytes of zero (M4)",
    "256",
    "00*64",
    "df1fda9ce83191390537358031db2ecaa6aa54cd0eda241dc107105e13636b95",
    "engine test_digest.c: 64 bytes (M5)",
    "512",
    "313233343536373839303132333435363738393031323334353637383930200a"
    "*2",
    "363b449ec81ae40b3a407b125c3b1c2b768b50496bcb5f690b89e9007b06e408"
    "4182ed45d4072a67fec9d3421dab013da2aabc1d6528e8e775aec7b3457ac675",
    "engine test_digest.c: 64 bytes (M5)",
    "256",
    "313233343536373839303132333435363738393031323334353637383930200a"
    "*2",
    "f0a557f6a04a90ab1811c1b6e9b078e4163b74037c6cf59f52444a37f48e11d8",
    "engine test_digest.c: 192 bytes (M6)",
    "512",
    "313233343536373839303132333435363738393031323334353637383930200a"
    "*6",
    "8781dfc81d2db6a41d1857f3230b3ffe2bda574273ea1947189aaa5468470df1"
    "c4b374b1a2b56e59d11d213fea57e3514543b0ced9b20e553ae66425ec909cfd",
    "engine test_digest.c: 192 bytes (M6)",
    "256",
    "313233343536373839303132333435363738393031323334353637383930200a"
    "*6",
    "2f4f651fe88fea46ec6f2223728d8dff3968893558ef00a310c23e7d1923ba0c",
    "carry in the 512-bit sum (engine test_digest.c, libgcrypt basic.c, nettle streebog-test.c)",
    "512",
    "ee*64 16 11*62 16",
    "8b06f41e59907d9636e892caf5942fcdfb71fa31169a5e70f0edb873664df41c"
    "2cce6e06dc6755d15a61cdeb92bd607cc4aaca6732bf3568a23a210dd520fd41",
    "carry in the 512-bit sum (engine test_digest.c, nettle streebog-test.c)",
    "256",
    "ee*64 16 11*62 16",
    "81bb632fa31fcc38b4c379a662dbc58b9bed83f50d3a1b2ce7271ab02d25babb",
    "engine test_digest.c: 64 bytes of ff",
    "512",
    "ff*64",
    "41629de677d7e8090c3cd70affe3300d1e1cfba2db97945ec37feb4e1375bc02"
    "a53f00370b7d715b07f37f93cac844efadbfd1b85f9ddae3de9656c0e95affc7",
    "engine test_digest.c: 64 bytes of ff",
    "256",
    "ff*64",
    "964a5ab60286f106288743e2fe1a422d160898ca1bd535e831aa500cfe34d7e8",
    "128 bytes of ff (libgcrypt basic.c, nettle streebog-test.c)",
    "512",
    "ff*128",
    "90a161d12ad309498d3fe5d48202d8a4e9c406d6a264aeab258ac5ecc37a7962"
    "aaf9587a5abb09b6bb81ec4b3752a3ff5a838ef175be5772056bc5fe54fcfc7e",
    nullptr,
};

// Streebog over many messages, summed as each source does (see streebog_sum in the test).
// Row: name, digest bits, method, digest.
const char* const streebog_sum_kat[] = {
    "engine test_digest.c: streebog256 synthetic test",
    "256",
    "engine-synthetic",
    "a2f36d9c42a11eade3c1fe99f999c384e798ae24507573d7fc9981a0458541f6",
    "engine test_digest.c: streebog512 synthetic test",
    "512",
    "engine-synthetic",
    "1d144dd8b827fb551a5a7d03bbdbfacb436b5bc57759fd5ff23b8ef9c4dd6f79"
    "45d816599eaabcf2b14fd0e4f6ad46609089f72f93d8850cb043ff5ab6e369bd",
    "libgcrypt basic.c: STRIBOG256, input *",
    "256",
    "libgcrypt-xor",
    "350bec461f9819e73312da9faf3d32a6e4a580381b5668132d0da6fdfae53df2",
    "libgcrypt basic.c: STRIBOG512, input *",
    "512",
    "libgcrypt-xor",
    "014cbdd43a1a519ea87c1fd2c32e71780346d01b30dd07f6822ba4438f95449d"
    "923a17701bddfc8f7120c6a0d86fb206b6612748459496e7dcf57a2f83820308",
    nullptr,
};

// HMAC on Streebog-256.
// Row: name, key, data, mac.
const char* const hmac_streebog256_kat[] = {
    "RFC 7836 B (engine test_digest.c, libgcrypt basic.c)",
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
    "0126bdb87800af214341456563780100",
    "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9",
    nullptr,
};

// KDF_GOSTR3411_2012_256.
// Row: name, key, label, seed, out.
const char* const kdf_gostr3411_2012_256_kat[] = {
    "RFC 7836 A.1",     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "26bdb878",
    "af21434145656378", "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9", nullptr,
};

// Kuznyechik blocks.
// Row: name, key, plaintext, ciphertext.
const char* const kuznyechik_ecb_kat[] = {
    "GOST R 34.13-2015 A.1.1, first block GOST R 34.12-2015 A.1 (RFC 7801; engine test_ciphers.c)",
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
    "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a002233445566778899aabbcceeff0a0011",
    "7f679d90bebc24305a468d42b9d4edcdb429912c6e0032f9285452d76718d08b"
    "f0ca33549d247ceef3f5a5313bd4b157d0b09ccde830b9eb3a02c4c5aa8ada98",
    nullptr,
};

// Magma blocks.
// Row: name, key, plaintext, ciphertext.
const char* const magma_ecb_kat[] = {
    "GOST R 34.12-2015 A.2 (RFC 8891)",
    "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
    "fedcba9876543210",
    "4ee901e5c2d8ca3d",
    nullptr,
};

// GOST 28147-89 blocks (little-endian, as RFC 5830).
// Row: name, S-box, key, plaintext, ciphertext.
const char* const gost28147_ecb_kat[] = {
    "engine test_gost2814789.c: GOST R 34.11-94 A.3.1 iteration 1, K1 (RFC 5831 errata)",
    "gostr3411-94-test",
    "546d203368656c326973652073736e62206167796967747473656865202c3d73",
    "0000000000000000",
    "1b0bbc32cebcab42",
    "engine test_gost2814789.c: GOST R 34.11-94 A.3.1 iteration 1, K4",
    "gostr3411-94-test",
    "ec0a8ba15ec004a8bac50cac0c621deee1c7b8e7007ae2ecf2731bff4e80e2a0",
    "0000000000000000",
    "2d562a0d190486e7",
    "engine test_gost2814789.c: GOST R 34.11-94 A.3.1 iteration 2, K1",
    "gostr3411-94-test",
    "348724a4c1a67667153dde5933884250e3248c657d413b8c1c9ca09a56d968cf",
    "34c01533e37d1c56",
    "863e78dd2d60d13c",
    "engine test_gost2814789.c: testecb1",
    "cryptopro-a",
    "bbf1edd320af8a628e11c8a951ccbe81477b41a16af67f05e8512f9e01f8cf49",
    "743d76f91bee353ca25c3b10eb64cff5",
    "c373909535580863cb68859677e8fba9",
    "libgcrypt basic.c: GOST28147 tc26-z",
    "tc26-z",
    "8182838485868788898a8b8c8d8e8f80d1d2d3d4d5d6d7d8d9dadbdcdddedfd0",
    "0102030405060708",
    "ce5a5ed7e0577a5f",
    "libgcrypt basic.c: GOST28147 test-89",
    "test-89",
    "8182838485868788898a8b8c8d8e8f80d1d2d3d4d5d6d7d8d9dadbdcdddedfd0",
    "0102030405060708",
    "9856cf8bfcc282f4",
    "libgcrypt basic.c: GOST28147 cryptopro-a",
    "cryptopro-a",
    "8182838485868788898a8b8c8d8e8f80d1d2d3d4d5d6d7d8d9dadbdcdddedfd0",
    "0102030405060708",
    "668184aedc48c917",
    "libgcrypt basic.c: GOST28147 cryptopro-b",
    "cryptopro-b",
    "8182838485868788898a8b8c8d8e8f80d1d2d3d4d5d6d7d8d9dadbdcdddedfd0",
    "0102030405060708",
    "dbee81147b74b0f2",
    "libgcrypt basic.c: GOST28147 cryptopro-c",
    "cryptopro-c",
    "8182838485868788898a8b8c8d8e8f80d1d2d3d4d5d6d7d8d9dadbdcdddedfd0",
    "0102030405060708",
    "31a3859d0aeeb80e",
    "libgcrypt basic.c: GOST28147 cryptopro-d",
    "cryptopro-d",
    "8182838485868788898a8b8c8d8e8f80d1d2d3d4d5d6d7d8d9dadbdcdddedfd0",
    "0102030405060708",
    "b1323e0b2173cbd1",
    "libgcrypt basic.c: GOST28147 gostr3411-94-test",
    "gostr3411-94-test",
    "8182838485868788898a8b8c8d8e8f80d1d2d3d4d5d6d7d8d9dadbdcdddedfd0",
    "0102030405060708",
    "ced52a7ff7f260d5",
    "libgcrypt basic.c: GOST28147 cryptopro-3411",
    "cryptopro-3411",
    "8182838485868788898a8b8c8d8e8f80d1d2d3d4d5d6d7d8d9dadbdcdddedfd0",
    "0102030405060708",
    "e42175e16922d0a8",
    nullptr,
};

// GOST 28147-89 counter mode; a ciphertext after "..." is the tail of the output.
// Row: name, S-box, key meshing, key, iv, plaintext, ciphertext.
const char* const gost28147_cnt_kat[] = {
    "engine test_gost2814789.c: testcnt1",
    "cryptopro-a",
    "1",
    "599f84bac3f3d2f160e1e3f26a961af99c48b24ebcbbbf7cd8f3accd968d286a",
    "8dafa8d158ed058d",
    "90a23966ae01b9a3524ec8ed6cdd8830",
    "6e7262cce3593690833afea91bc9bece",
    "engine test_gost2814789.c: testcnt2",
    "cryptopro-a",
    "1",
    "1b5ddb77cff9ec955ecc679f5d28ad4a27f432c6b2cbb1456a88140c9b9b5f48",
    "71588ce155f4f6b3",
    "3d0b69f7a8e4fc99222eeed16312fea89dcb6c4d488ce8bd8b60f1bf7be379d5"
    "2b259713ef35daf4bc77ceeae93fa4b601d5732958dad76717ace4752f5723ac"
    "9621c7622df732b5445f72b15fba1b1edb4a098c9261a2b04968e5b3a28f134b"
    "f54d84daaba0b6d15a6319e8a209f6766f9b480a155db720219a2eb96dfa1ec2"
    "0eef15ab5901fe4390f262ca4a9a4838ab6f9d21b3ada76046e3efd0e31dc5e1"
    "b8a1e29920c576ccaa8aa94555a0780064decf5bdf2648cdba8ab5fbfd4ad5c4"
    "e043a67190a48bca2e887bacb2dcf201cbda6e91272844889ad212f1a6f5b761"
    "ce7962523ce61473d1419250bddc3bd0a7118c3ae42df252d32f7c8e54904e23"
    "aeb3a0f3257e66aa0f6f817277bbd347e805ffe15bc93750334917afab1de115"
    "f2e5985e2d051f0d5597edff5ee00fc39cbd82c206be4566ae33be2848e92d1a"
    "e6658edf7603734bc08071f9acbaa0b0191a0ad43512887605758f7cb5f01975"
    "6d05cb0dbc8de9f0d4db3c3c298e2c321df7b649cfdb63ee3cfa33736fe4974e"
    "2fc94c5c65feeafbc6ddc11c473ff4502fde1b5b0b16cab64644f2c10da11da6"
    "dbf03db16c0531858e74aef23926f7c1e74cdd9d40b8f3c5c216646baadb4b82"
    "5cd302d38f26798db0787019580cb43188441c916ff45239a8f5c01bfef20e4b"
    "ac0ac27e9c9beb5d4e4f42d8710a9727031496a63d04ea9f1414274cd9a2895f"
    "654ae19d2cb8f8d48f2a5736cc069c2cc51316dffcae2216a82b716f1db34754"
    "3f2d0a689f2ef690d8a12109d497b97b7f9b6aedd1f0e3b628c7628200c938a1"
    "8278ce87c853ac4f2e31b9507f36004a32e6d8bb59450e911b38a9bcb95e6c6a"
    "9c03011cdee81f1ee3de25a25679e1bd58c493e6d08a4d08abf7aac37dc1ee68"
    "37bc780b19682b2b2e6dc46faa3bc619cbf158b9608545ae5297ba2432137216"
    "6e7bc198acb1edb4cc6ccf45fc5089808e7aa4d364506337c96cf1c43dfbde5a"
    "5ca82135e62e8c2a3c1217799a0d2e79eb671f2bf86ecac1fa45189edf6ae6cb"
    "e95cc309af935813bf90848775d682288de72fa3fb97742a730482067669b10b"
    "19fcaeb3dd2ae5c105d88095229071fcc29242fdf170b46888a49e0a244013c8"
    "a2564f39e606f1dcf5130ead9c8bafe9e38872ffa06dda0870b92e83c5bb32a5"
    "74c7fb7b76af02bb2bb85e6502fe0ea099ce013b35e1b022e594bddd8ebbf675"
    "bfbfee7ab158b481b8393eb61ededa1bd5f7dd7d659caa5693b8af4853c722e4"
    "1cdfe979b42089cc2a792c09be78cfccf290d665c529fcda69fcc0d67099613f"
    "6002d81222c834c63bb3c233a15c8f4cd15272f242058e181f16dab853a15f01"
    "321b90b3539bd085612d17ed0aa4a52709757cbc30f75e599a07968428864ba7"
    "223528c7ed0dc3ce98cc2decd498098e525f2b9a13be991673d11f81e5a20878"
    "cb0c20d4a5ea4b5b955a929a52",
    "8ecd8fc8ace115482dae248ac7fbba0f1d8a95a243efcbdc5957a7c70ee3e2b9"
    "0d862962cb834d070c40d47b2ecababf4a603b3198c88847d982abfc8f48e246"
    "abd3a1ab8a05228cf4ec9a1e76ab1a60d9256bb856e5b2ea10f36204325eaa3b"
    "7b57bc3b8b4347f2d5037e5101ff7728ca90a3fe7e2e7016751844f01b8505ea"
    "e321f72686763c679dfcbc107f77e4edd312f883001f4b9295925cf35af3b7d0"
    "a95ff218c46662c1840e66e8807d1ff0ba019b71ae93cc2754349abdcaee5209"
    "929db0d5d9ba2fb996dcfabdceea1a7b9a1d13a711e29a64f6d3eec633b76eef"
    "259e1e7ce31f2c6ea9c0f8c1bf3bf834039ba1405b0c3c09669d63e2e2048f06"
    "847468b25c3b4cad0b3f03b3078a64a73656263966dae96d1bd588e85caf5a4c"
    "49f7f5b778f0deeccd16239e8c13be6b6f9b07e5bbcc3a1b6f43dfff462aae47"
    "19189a2509c924400c4ba7da5e0deefa62458ecc2f23081d92f0fe820fd71160"
    "7e0b0b75f4f53bc0a4e872a5b6fa5aad5a4f39b5a212960a3284b2a106685657"
    "97a37b2261765d301a31ab9906c51a96cfcf14ffb2c4cc2bbf0c9d918f795bbc"
    "a96b916ab4935c7b5dc28a75c0c108fa99f94d5e0c066460a9014a340f338495"
    "6930c11c36f8fc3023b271e5524d121ac9beeec9cb0185f3db30f941a940b006"
    "2977cdc5ec5802488353446ad2ca05d85a08eba9f4e6c79dd57b740b31b7a557"
    "7c7afd1a0ed79741bfddc6196c778c18525783ba7125ee39bbe243a014dc0e84"
    "b42bde3ee536b7a2929805b896e5d08c089335c281e0fc5971e244495ddafb9c"
    "aa709f43a8a5d967d98fa31ebe0eecdf122b6ae71c1217e7c46d50c9527ad5e8"
    "7fbc0715acdb9366b1f0a77b2fe9ecd047695987f14c3e4b9b117913e496f656"
    "046e0b33fc40f6c7c143b1bf0eb387fd0b1c63463ad3a0175925946c9c3d0c81"
    "ce82724228f9376a6de412f421aaf7fe2755401a14c3395bbf63c25f101f1425"
    "d0cef3144813a50b4d38cf0d34c00a11b4b572c84bc26fe79d93f7dfb843727e"
    "da3e201fbc212ace00fa969f3de58896ef2984df6c1c96d85847aa92f307e5fb"
    "afea957e0b71cd810fb70a598f314dd1c3f32f705c591897af77955eaf400612"
    "816186084ebc8946072e5b10aa12f0a784e29a08f1de59e30e474bffc3c918af"
    "959c672ade8a7a9904c4b8974c04297105dab3d6db6c71e6e803bf947dde3dc8"
    "44fa7d62b43603ee365264b4856dd578f06f672d0ee02c889b55192940f68c12"
    "bb2c839640c036f577ff708c75920bad059b7ea2fca9d164768213ba225e330e"
    "2670a9be7428f5e2c496ee3abc97a62c2ae0648d35c61acaf492fac3f11f98e4"
    "4388693a09bf63e596290b9b6223148a95e41c5c0aa9c5b96f4f2b256f741e18"
    "d5fe277d3f6e552c67e6deb5ccc02dffc4e40621a5c8d3d66ca1c3fb8892b11d"
    "90e135059b296dbaf1f41e232e",
    "engine test_gost2814789.c: test5Mcnt",
    "cryptopro-a",
    "1",
    "075265e7caa3ca45cf3a051d3803530c2231ba994f9b6a1b7e099d4eb5c9842e",
    "0000000000000000",
    "00*5242888",
    "...3d050757c0758997d69449111dd091ee",
    "engine test/03-encrypt.t: CNT short text (gost89-cnt)",
    "cryptopro-a",
    "1",
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "0000000000000000",
    "54686520717569636b2062726f776e20666f78206a756d7073206f7665722074"
    "6865206c617a7920646f670a",
    "bcb821452e459f10f92019171e7c3b27b87f24b174306667f67704812c07b70b"
    "5e7420f74a9d54feb4897df8",
    "engine test/03-encrypt.t: CNT-12 short text (gost89-cnt-12)",
    "tc26-z",
    "1",
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "0000000000000000",
    "54686520717569636b2062726f776e20666f78206a756d7073206f7665722074"
    "6865206c617a7920646f670a",
    "cf3f5f713b3d10abd0c6f7bafb6aaffe13dfc12ef5c844f84873aeaaf6eb443a"
    "9747c9311b86f97ba3cdb5c4",
    nullptr,
};

// GOST 28147-89 IMIT; the MAC is as long as the expected value.
// Row: name, S-box, key meshing, key, message, mac.
const char* const gost28147_imit_kat[] = {
    "engine test_gost2814789.c: testimit1 (also libgcrypt basic.c GOST28147_IMIT)",
    "cryptopro-a",
    "1",
    "9d05b79e90cad00a2cdad22ef4e86f5cf5dc37681985b3bfaa18c1c3050a91a2",
    "b5a1f0e3ce2f021d676194345c41e36e",
    "f81f08a3",
    "engine test_gost2814789.c: testimit2",
    "cryptopro-a",
    "1",
    "80d9a0dc21f9304075fe491b9e7190917888216039e7c92bfb551df4dd2b0a01",
    "d6cf31969ca1fbd68da3dd01d988c02fbc46c73ae42186968de2cab637a2e1a8"
    "7ea7792ea456757f3e558b43ae65dfaa42b600a661030dd34102272395799b34"
    "81a986b5a790e2aec42fc38e325613fa4d4e9f15757e74dc322dee4d67709f62"
    "b9c4db2484cc167bda22f7c5f3933573c6031c77a5f27656b495d47e0d20c66e"
    "ee8f2548ff7e013ab41faa35c033589cb5ba654bd35114ec61cee4ba49ba3932"
    "abce8172ceabedd4d219878592fa6434d886f48a083cdeee97929269ba9b5f7a"
    "03c15d43028cbed2467281407d6898450b54271caf8042e4d5d4e4a298078f03"
    "f52c8c88ca5adee49fb15f82ff20675285844fc8fea79eae1cfab875d3f79f0d"
    "da2de6cc866ba41465c3f915bc87f5ae8c10d4ce5b9ce2dd4203098747ed5dd0"
    "7a694cfa437dbf07856aee68e67a57b2208d80f2916f5c078ce46a4990858b77"
    "29561c5ea93fab8b79a36f6b34cb61f6e692d1489e11a282c04e23d2150d8dff"
    "fa179d81b8bcd75b08812040c03c068b1a880b4b7b31f5d44e09d14d0d7f45d1"
    "0935bace65ddf2b8fb7abcc44bc875da6bce3de894cc236fb03b4f7d07b90f62"
    "927eda7050ced328121100eb8d637078a87b76abc640c04e80ddf0fe8372564c"
    "094cf17272862631c3c2dc8ec7f435ec17066347498847afb3384f7e4495b5bb"
    "1dbd5a915bd01adf0d0b50d8e20ec5002d5b2919aa2b64c540314811bc04d1cf"
    "6df9a52f4ac982fa59e1fcab1c33260a5feff206d8d37e1658167873aebaebe5"
    "3db20ab3322d14a4fa3f1f43f97ba9439818940707e51934a8165f7167aa29e5"
    "faf083061d9dfcfefe8cb5b2a9e7a04060b6719eab5b83b90c2b582380099e5d"
    "947d4076a916969e83e00deca0ec762ab7a0ffb8504c5bc68b0a652efeb4409a"
    "01d8c6a3ab99a2c50c08c4b7ee4d1dc40815d0dbaa634f31eb149743bdc19408"
    "e6de439f950b967e7f3c68ba6fc4c9352bc40eda1f916864633473be5775b9ed"
    "f72d3b0521932848969597a0d27d78bb6a498f76557463b9c5361225bf03828f"
    "f0f680bb33b4f417271cf34c10a3e4d155d968214e5a8367bff83c7d4e62d328"
    "a7266fe9eec20b2d0384b1ffd6681fb6f2e40fda2dee5f6e21c8e1fcad6b0e04"
    "7dafc23ba5689b0cf356f3da8dc87d39dcd599c60110ce421bac48dc97780aec"
    "b38f4735a36a64b28e63692266ae2ee088f9403cc9a25761f6adf0dc90563f06"
    "9b7dbdc28102abb81509884aff2f31bf5efa6a7ef6c5a7f7d5ab55acae0d8c8d"
    "7f4b25bb32ff11332e373769961517b11749e09a9cd95b8d58a31d9287f880b9"
    "bd5aec40e1003360e486166d6181f2286aa7ce3f95ae43cae13f81747e1c4717"
    "95c660da7477d99ffa92b4bee1239818956303134c1a2d41cde484f7e638efff"
    "95b2e87c8f58b5b5ed277f3c18abbe7f4fe2351571b76f85389b88f69c8d43b5"
    "589ef2d196beb7ad1aa098",
    "90f2119a",
    "engine test_gost2814789.c: testimit3",
    "cryptopro-a",
    "1",
    "a9b637cc6d9b2f25b0df47045068b0274127586abd0a6e502fc6fcc03e2942a5",
    "1debe6790a5900e68e5c",
    "317c16e4",
    "engine test_gost2814789.c: testimit4",
    "cryptopro-a",
    "1",
    "b06c48230a6ef4ec27980123a7d8bf6089efade88f79148c185c9adaef0bdda0",
    "ef068f14c904",
    "e972aebf",
    "engine test_gost2814789.c: testimit5",
    "cryptopro-b",
    "1",
    "33d3ef0119950e15a16975ae562717796347ab629d4af034d31e6974ec3148fc",
    "02f8ec2b4d1fbc7c6e47e387227541a7",
    "f5551f28",
    "engine test_gost2814789.c: testimit6",
    "cryptopro-a",
    "1",
    "423581910ba999ffd943f8c619551f2f2d4540201e1d327ab1076b4f4590d980",
    "f3b229d27a370312",
    "6e15fae8",
    "engine test_gost2814789.c: testimit7 (no data)",
    "cryptopro-a",
    "1",
    "26cbb9f00c629faa4a1db6300901568966d4e40efef6106b6ce8043ae3614b19",
    "",
    "00000000",
    "engine test_gost2814789.c: test5Mimit",
    "cryptopro-a",
    "1",
    "aa8584cd6528e1dbb8201943e036351019c3705b27c19d8475a3c649468f7c4e",
    "00*5242880",
    "2ae623c6",
    "engine test/02-mac.t: gost-mac, 8 bytes",
    "cryptopro-a",
    "1",
    "3031323334353637383961626364656630313233343536373839616263646566",
    "3132333435363730*128",
    "2ee8d13dff7f037d",
    "engine test/02-mac.t: gost-mac, big data",
    "cryptopro-a",
    "1",
    "3031323334353637383961626364656630313233343536373839616263646566",
    "3132333435363730313233343536373031323334353637303132333435363730"
    "3132333435363730313233343536373031323334353637303132333435363730"
    "0a*4096",
    "5efab81f",
    "engine test/02-mac.t: gost-mac-12, 8 bytes",
    "tc26-z",
    "1",
    "3031323334353637383961626364656630313233343536373839616263646566",
    "3132333435363730*128",
    "be4453ec1ec327be",
    nullptr,
};

// Kuznyechik CTR and CTR-ACPKM (section 0 = plain CTR).
// Row: name, key, iv, section, plaintext, ciphertext.
const char* const kuznyechik_ctr_kat[] = {
    "GOST R 34.13-2015 A.1.2 (engine test_ciphers.c)",
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
    "1234567890abcef0",
    "0",
    "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a002233445566778899aabbcceeff0a0011",
    "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4"
    "a5eae88be6356ed3d5e877f13564a3a5cb91fab1f20cbab6d1c6d15820bdba73",
    "RFC 8645 A.2 CTR-ACPKM (engine test_ciphers.c)",
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
    "1234567890abcef0",
    "32",
    "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a002233445566778899aabbcceeff0a0011"
    "33445566778899aabbcceeff0a001122445566778899aabbcceeff0a00112233"
    "5566778899aabbcceeff0a0011223344",
    "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4"
    "4bceeb8f646f4c55001706275e85e800587c4df568d094393e4834afd0805046"
    "cf30f57686aeece11cfc6c316b8a896edffd07ec813636460c4f3b743423163e"
    "6409a9c282fac8d469d221e7fbd6de5d",
    "engine test_ciphers.c: ACPKM-Master(K, 768, 3) key material (R 1323565.1.017-2018 A.4.2)",
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
    "ffffffffffffffff",
    "96",
    "00*144",
    "0cabf1f2efbc4ac16048df1a24c605b2c0d1673d7586a8ec0dd42c45a4f95bae"
    "0f2e2617e47148680fc3e6178df2c137c9dda89cffa491feadd9b3eab703bb31"
    "bc7e927f0494729f51b49d3df9c9460800fbbcf5edee610ea02f01093c7bc742"
    "d7d6271501b177775263c2a3495a8318a81c79a04f29660ea3fda874c630799e"
    "142c577914fea90d3bc2502e833685d9",
    nullptr,
};

// Magma CTR and CTR-ACPKM (section 0 = plain CTR).
// Row: name, key, iv, section, plaintext, ciphertext.
const char* const magma_ctr_kat[] = {
    "GOST R 34.13-2015 A.2.2 (engine test_ciphers.c)",
    "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
    "12345678",
    "0",
    "92def06b3c130a59db54c704f8189d204a98fb2e67a8024c8912409b17b57e41",
    "4e98110c97b7b93c3e250d93d6e85d69136d868807b2dbef568eb680ab52a12d",
    "RFC 8645 A.1 CTR-ACPKM",
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
    "12345678",
    "16",
    "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a002233445566778899",
    "2ab81deeeb1e4cab68e104c4bd6b94eac72c67af6c2e5b6b0eafb61770f1b32e"
    "a1ae71149eed1382abd467180672ec6f84a2f15b3fca72c1",
    nullptr,
};

// OMAC (GOST R 34.13-2015 MAC); the MAC is as long as the expected value.
// Row: name, cipher, key, message, mac.
const char* const omac_kat[] = {
    "GOST R 34.13-2015 A.1.6 (engine test_digest.c)",
    "kuznyechik",
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
    "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a002233445566778899aabbcceeff0a0011",
    "336f4d296059fbe3",
    "GOST R 34.13-2015 A.2.6 (engine test_digest.c)",
    "magma",
    "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
    "92def06b3c130a59db54c704f8189d204a98fb2e67a8024c8912409b17b57e41",
    "154e7210",
    nullptr,
};

// ACPKM key transformation applied a number of times.
// Row: name, cipher, key, times, key after.
const char* const acpkm_key_kat[] = {
    "RFC 8645 A.1 K2 (engine test_gost89.c)",
    "magma",
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
    "1",
    "863ea017842c3d372b18a85a28e2317d74befc107720de0c9e8ab974abd00ca0",
    "RFC 8645 A.1 K3",
    "magma",
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
    "2",
    "49a5e2677de555982b8ad5e826652d17eec847bf5b3997a81cf7fe7f1187bd27",
    "RFC 8645 A.1 K4",
    "magma",
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
    "3",
    "3256bf3f97b5667426a9fb1c5eaabe41893ccdd5a868f9b63b0aa90720fa43c4",
    "RFC 8645 A.2 K3",
    "kuznyechik",
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
    "2",
    "bb3dd5402e999b7a3debb0db45448ec530f07365dfee3aba8415f77ac8f34ce8",
    "RFC 8645 A.2 K4",
    "kuznyechik",
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
    "3",
    "23362fd553cad2178299a5b5a2d4722e3bb83c730a8bf57ce2dd004017f8c565",
    nullptr,
};

// Sealed TLS records: MAC over seq_num, type 23, version 3.3, length and fragment, then
// the fragment and MAC encrypted. CTR_OMAC suites take both keys from TLSTREE of the roots and
// the IV from base + seq; the 28147 suite uses the keys and IV as they are (param Z, meshing).
// Row: name, suite, MAC key, encryption key, base IV, seq, fragment, mac, record.
const char* const record_kat[] = {
    "RFC 9189 A.1.2, first application-data record",
    "magma",
    "00112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00",
    "2233445566778899aabbcceeff0a001133445566778899aabbcceeff0a001122",
    "00000000",
    "0",
    "00*7",
    "f33eb6896fece286",
    "9b420da86faf367f051443ce9c1072",
    "RFC 9189 A.1.2, first application-data record",
    "kuznyechik",
    "00112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00",
    "2233445566778899aabbcceeff0a001133445566778899aabbcceeff0a001122",
    "0000000000000000",
    "0",
    "00*15",
    "fd1719dd950837eb7c7bb8f500379981",
    "4d1a305236573bffc14e46dcbe746db6c99a175a81c4711e2f84c392c5407c",
    "RFC 9189 A.2.1, first application-data record",
    "gost28147",
    "ff*32",
    "00*32",
    "0000000000000000",
    "0",
    "00*7",
    "300134a1",
    "8671cdbf3c1aae0f624b04",
    "engine test_tlstree.c: record 0",
    "kuznyechik",
    "ff*32",
    "00*32",
    "0000000000000000",
    "0",
    "00*15",
    "755309cbc73bb949c50ebb86160a0fee",
    "f317a71d3ace433b01d4e7d4ef61ae00d53b41527a261edfc2ba7857c1932d",
    "engine test_tlstree.c: record 63, 4096 bytes (a second ACPKM section for the MAC)",
    "kuznyechik",
    "ff*32",
    "00*32",
    "0000000000000000",
    "63",
    "00*4096",
    "0a3bfd430fcdd8d85c96468681784f7d",
    "6a1838b0a0d5a04d1f2964896d085fb7da84d776c39f5cdc3720b7b559ef139d"
    "...0a81299b3598195dd45168a63850a76e1a4f1e6dd5ef72593fae765571ec3"
    "7e717f5b86285bb5bfd83b66ab763865208",
    nullptr,
};

} // namespace kat
} // namespace gostcrypto_test
