#include "session_mark.h"

#include <openssl/err.h>

namespace veltrak::platform {

namespace {

void free_mark(void* /*parent*/, void* mark, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/, void* /*argp*/)
{
    delete static_cast<server_mark*>(mark);
}

// A session copied by OpenSSL (a new ticket for a resumed one) keeps its own copy of the mark.
int copy_mark(CRYPTO_EX_DATA* /*to*/, const CRYPTO_EX_DATA* /*from*/, void** mark, int /*index*/, long /*argl*/,
              void* /*argp*/)
{
    if (*mark)
        *mark = new server_mark(*static_cast<const server_mark*>(*mark));
    return 1;
}

int mark_index()
{
    static const int index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, copy_mark, free_mark);
    return index;
}

} // namespace

const server_mark* mark_of(const SSL_SESSION* session)
{
    if (!session || mark_index() < 0)
        return nullptr;
    return static_cast<const server_mark*>(SSL_SESSION_get_ex_data(session, mark_index()));
}

bool set_mark(SSL_SESSION* session, const server_mark& mark)
{
    if (!session || mark_index() < 0)
        return false;
    auto* fresh = new server_mark(mark);
    auto* old = static_cast<server_mark*>(SSL_SESSION_get_ex_data(session, mark_index()));
    if (SSL_SESSION_set_ex_data(session, mark_index(), fresh) != 1) {
        delete fresh;
        ERR_clear_error();
        return false;
    }
    delete old;
    return true;
}

} // namespace veltrak::platform
