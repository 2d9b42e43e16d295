# The memory exhaustion test tells in which library call a failed allocation
# was asked for: it wraps these calls of the library's objects at link time.
if(TARGET memory_exhaustion_test)
  target_link_options(memory_exhaustion_test PRIVATE
    -Wl,--wrap=curl_easy_init -Wl,--wrap=curl_multi_init
    -Wl,--wrap=EVP_CIPHER_fetch -Wl,--wrap=EVP_CIPHER_CTX_new
    -Wl,--wrap=EVP_EncryptInit_ex -Wl,--wrap=EVP_DecryptInit_ex
    -Wl,--wrap=EVP_DigestVerify)
endif()
