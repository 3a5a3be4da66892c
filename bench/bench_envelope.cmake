# Envelope verification against bare Ed25519 (our crypto layer and OpenSSL directly).
target_link_libraries(bench_envelope PRIVATE kestrova_kep OpenSSL::Crypto)
