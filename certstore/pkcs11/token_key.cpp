// Boost.Log first: the PKCS#11 header's compatibility macros rename some of its members.
#include <boost/log/trivial.hpp>

#include "token_key.h"

#include "clipped_text.h"

#include <cstring>

namespace veltrak::pkcs11 {

namespace {

// Kept per thread, because the signing callback runs on the thread that called OpenSSL. That same
// thread has to collect the note afterwards; another one would find nothing.
thread_local std::string last_token_problem;
thread_local bool last_pin_problem = false;

std::string quoted(const std::string& label)
{
    return "\"" + clipped(label) + "\"";
}

// Return values that mean the token went away (or the session with it).
bool token_lost(CK_RV rv)
{
    // sign() reconnects once for these values and gives up at once for others. Invalid session and
    // key handles belong here because handles do not survive a removed token or a module
    // initialised afresh; a missing login counts since it ends with the token's sessions.
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SESSION_HANDLE_INVALID ||
           rv == CKR_SESSION_CLOSED || rv == CKR_DEVICE_ERROR || rv == CKR_SLOT_ID_INVALID ||
           rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID ||
           rv == CKR_GENERAL_ERROR;
}

// Asks for the length first and the bytes second. An attribute the object lacks or will not reveal
// gives false, and `value` is then left as it was; find_key relies on this to treat optional
// attributes as empty.
bool attribute_bytes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                     std::string& value)
{
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    // The length is CK_UNAVAILABLE_INFORMATION, the largest CK_ULONG, when the token cannot give
    // the value. Used as a size it would make the string throw.
    if (f->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    value.assign(attribute.ulValueLen, '\0');
    attribute.pValue = value.data();
    return f->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK;
}

// Takes `wanted` by value because C_FindObjectsInit wants a pointer to non-const attributes. A
// search that cannot start looks the same to callers as one that finds nothing.
std::vector<CK_OBJECT_HANDLE> find_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                           std::vector<CK_ATTRIBUTE> wanted)
{
    std::vector<CK_OBJECT_HANDLE> found;
    if (f->C_FindObjectsInit(session, wanted.data(), wanted.size()) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG count = 0;
    // Twenty matches arrive as 16, then 4; the next call gives 0 and ends the loop.
    while (f->C_FindObjects(session, batch, 16, &count) == CKR_OK && count > 0)
        found.insert(found.end(), batch, batch + count);
    // A session runs one search at a time, so this one must be closed before find_key can start
    // the next.
    f->C_FindObjectsFinal(session);
    return found;
}

std::string tries_left_text(CK_FLAGS flags)
{
    // Tested from worst to mildest, since a token may set several of these flags together. With no
    // flag set the text is empty and nothing is added to the message.
    if (flags & CKF_USER_PIN_LOCKED)
        return "; the token is now locked: unlock it with its administrator PIN (SO PIN)";
    if (flags & CKF_USER_PIN_FINAL_TRY)
        return "; the token says one try is left before it locks";
    if (flags & CKF_USER_PIN_COUNT_LOW)
        return "; the token says few tries are left before it locks";
    return "";
}

} // namespace

std::string token_absent_text(const std::string& label, const std::string& module_path)
{
    return "the token " + quoted(label) + " is not plugged in (PKCS#11 module " + module_path +
           "); plug it in and start again";
}

void note_token_problem(const std::string& problem)
{
    last_token_problem = problem;
}

void note_pin_problem()
{
    last_pin_problem = true;
}

// Reading the note also clears it, so one PIN failure is not reported again for a later, unrelated
// problem.
bool take_pin_problem()
{
    const bool noted = last_pin_problem;
    last_pin_problem = false;
    return noted;
}

std::string take_token_problem()
{
    std::string problem;
    problem.swap(last_token_problem);
    return problem;
}

token_key::token_key(std::shared_ptr<pkcs11_module> module, std::string token_label, const pkcs11_uri& uri)
    : loaded_module(std::move(module)), token_name(std::move(token_label)), wanted_object(uri.object), wanted_id(uri.id)
{}

// Closing the session is a call into the shared module and needs its lock. The thread that drops
// the last reference must therefore not hold that lock already.
token_key::~token_key()
{
    std::lock_guard<std::mutex> lock(loaded_module->mutex());
    disconnect();
}

std::shared_ptr<token_key> token_key::open(const pkcs11_uri& uri, const std::string& module_path,
                                           const pin_sources& sources, std::string& problem)
{
    std::shared_ptr<pkcs11_module> module = pkcs11_module::open(module_path, problem);
    if (!module)
        return nullptr;
    // Before the lock: a key that fails is released (and locks the module itself) after it.
    std::shared_ptr<token_key> key;
    std::lock_guard<std::mutex> lock(module->mutex());
    const auto slot = module->find_token(uri.token);
    // With no token named in the URI, an empty result means either none or more than one, and the
    // list of tokens tells which.
    if (!slot) {
        if (uri.token.empty()) {
            const auto present = module->tokens();
            problem = present.empty() ? "no token is plugged in (PKCS#11 module " + module->path() + ")"
                                      : "several tokens are plugged in; name one with token= in the URI";
        } else {
            problem = token_absent_text(uri.token, module->path());
        }
        return nullptr;
    }
    // Takes the label of the token found, not the one in the URI. A URI without token= is thereby
    // tied to this token, and a later reconnect looks for it by name even if others have been
    // plugged in.
    key.reset(new token_key(module, slot->label, uri));
    if (slot->flags & CKF_LOGIN_REQUIRED) {
        std::string pin_problem;
        bool have_pin = false;
        // The sources are tried in order: file, descriptor, terminal. A named file that cannot be
        // used ends the open with its own message, whereas a descriptor that yields nothing still
        // lets the terminal ask.
        if (!uri.pin_source.empty()) {
            have_pin = read_pin_file(uri.pin_source, key->pin, pin_problem);
            if (!have_pin) {
                problem = "token " + quoted(slot->label) + ": " + pin_problem;
                return nullptr;
            }
        }
        if (!have_pin && sources.descriptor >= 0)
            have_pin = read_pin_descriptor(sources.descriptor, key->pin);
        if (!have_pin && sources.terminal)
            have_pin = prompt_pin(slot->label, key->pin);
        if (!have_pin) {
            note_pin_problem();
            problem = "the token " + quoted(slot->label) +
                      " needs its PIN: start from a terminal to type it, or add pin-source=file:/path"
                      " (a file readable by you alone) to the URI";
            return nullptr;
        }
    }
    // connect() uses the PIN already read. One from a file is wiped straight after and read anew
    // at each login; one typed or piped in cannot be fetched again, so it stays in memory for
    // reconnects.
    key->pin_file = uri.pin_source;
    const bool connected = key->connect(problem);
    if (!key->pin_file.empty())
        key->pin.wipe(); // the file is there to be read again
    return connected ? key : nullptr;
}

// The caller holds the module's lock. Calling this twice does no harm, and the invalid handle it
// leaves is what tells sign() to connect first.
void token_key::disconnect()
{
    if (session != CK_INVALID_HANDLE)
        loaded_module->functions()->C_CloseSession(session);
    session = CK_INVALID_HANDLE;
}

bool token_key::login(CK_SLOT_ID slot, CK_FLAGS token_flags, std::string& problem)
{
    if (!(token_flags & CKF_LOGIN_REQUIRED))
        return true;
    // The reconnect case for a PIN file: read it, log in through a nested call that now has the
    // PIN, and wipe it whatever the outcome. After a rejection this branch is skipped, so the file
    // is not tried again even if its content has changed.
    if (pin.empty() && !pin_file.empty() && !pin_rejected) {
        std::string file_problem;
        if (!read_pin_file(pin_file, pin, file_problem)) {
            problem = "token " + quoted(token_name) + ": " + file_problem;
            return false;
        }
        const bool ok = login(slot, token_flags, problem);
        pin.wipe();
        return ok;
    }
    if (pin_rejected || pin.empty()) {
        note_pin_problem();
        problem = "the token " + quoted(token_name) + " needs its PIN again; restart the tunnel to give it";
        return false;
    }
    CK_FUNCTION_LIST* f = loaded_module->functions();
    const CK_RV rv =
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    // In PKCS#11 the login belongs to the application's use of the token, not to one session, so
    // another session may have logged in already. That serves just as well.
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)
        return true;
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED || rv == CKR_PIN_LEN_RANGE) {
        // Tokens lock after a few wrong tries: this PIN is never offered again.
        pin_rejected = true;
        pin.wipe();
        note_pin_problem();
        // The flags passed in were read before this try, so they are fetched again to learn what
        // the wrong PIN has done. If that fails, 0 leaves out the remark about tries.
        CK_TOKEN_INFO info{};
        const CK_FLAGS flags = f->C_GetTokenInfo(slot, &info) == CKR_OK ? info.flags : 0;
        problem =
            "the token " + quoted(token_name) + " rejected the PIN" +
            (rv == CKR_PIN_LOCKED ? std::string("; the token is locked: unlock it with its administrator PIN (SO PIN)")
                                  : tries_left_text(flags));
        return false;
    }
    problem = "the token " + quoted(token_name) + " refused the login (" + rv_text(rv) + ")";
    return false;
}

// The caller holds the module's lock. On success the session is open, logged in where needed, and
// the key is found; on failure the session handle is invalid again.
bool token_key::connect(std::string& problem)
{
    auto slot = loaded_module->find_token(token_name);
    if (!slot) {
        // A token plugged back in may show only to a module initialised afresh.
        loaded_module->restart();
        // The old handle is dropped without C_CloseSession, as it belonged to the module's state
        // before the restart.
        session = CK_INVALID_HANDLE;
        slot = loaded_module->find_token(token_name);
    }
    if (!slot) {
        problem =
            "the token " + quoted(token_name) + " is not plugged in (PKCS#11 module " + loaded_module->path() + ")";
        return false;
    }
    CK_FUNCTION_LIST* f = loaded_module->functions();
    CK_RV rv = f->C_OpenSession(slot->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        session = CK_INVALID_HANDLE;
        problem = "the token " + quoted(token_name) + " cannot be opened (" + rv_text(rv) + ")";
        return false;
    }
    // The login comes first because tokens normally hide private keys until then; searching
    // earlier would report that there is none.
    if (!login(slot->slot, slot->flags, problem) || !find_key(problem)) {
        disconnect();
        return false;
    }
    return true;
}

// Succeeds only when exactly one private key fits, so that signing never depends on the order in
// which a token lists its keys.
bool token_key::find_key(std::string& problem)
{
    CK_FUNCTION_LIST* f = loaded_module->functions();
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    // The search starts with the object class and is narrowed by label and id only where the URI
    // gives them. With neither, a token holding a single private key still works.
    std::vector<CK_ATTRIBUTE> wanted{{CKA_CLASS, &private_class, sizeof(private_class)}};
    if (!wanted_object.empty())
        wanted.push_back({CKA_LABEL, wanted_object.data(), wanted_object.size()});
    if (!wanted_id.empty())
        wanted.push_back({CKA_ID, wanted_id.data(), wanted_id.size()});
    const std::vector<CK_OBJECT_HANDLE> keys = find_objects(f, session, wanted);
    if (keys.size() != 1) {
        problem = "the token " + quoted(token_name) + " holds " +
                  (keys.empty() ? std::string("no private key") : std::to_string(keys.size()) + " private keys") +
                  (wanted_object.empty() && wanted_id.empty() ? std::string() : " that the URI names");
        // Each candidate is listed as a URI, such as pkcs11:token=T;object=A;id=%01, followed by a
        // semicolon. The one after the last entry is removed below.
        if (keys.size() > 1) {
            problem += "; name one with object= or id=:";
            for (CK_OBJECT_HANDLE handle : keys) {
                std::string label, id;
                attribute_bytes(f, session, handle, CKA_LABEL, label);
                attribute_bytes(f, session, handle, CKA_ID, id);
                problem += " " + format_pkcs11_uri(token_name, label, id) + ";";
            }
            problem.pop_back();
        }
        return false;
    }
    // Gathered in a local and stored only at the end, so a failed search leaves the previous
    // key_on_token as it was.
    found_key key{};
    key.handle = keys.front();
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE type_attribute{CKA_KEY_TYPE, &type, sizeof(type)};
    if (f->C_GetAttributeValue(session, key.handle, &type_attribute, 1) != CKR_OK || type != CKK_GOSTR3410) {
        problem = "the key on the token " + quoted(token_name) + " is no GOST R 34.10 key";
        return false;
    }
    attribute_bytes(f, session, key.handle, CKA_LABEL, key.label);
    attribute_bytes(f, session, key.handle, CKA_ID, key.id);
    // The certificate and public key are tied to the private key by their common id, and the first
    // of each is taken. Without an id both stay empty, and no certificate in MY can then be
    // matched by public key.
    if (!key.id.empty()) {
        CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
        const auto certs = find_objects(
            f, session, {{CKA_CLASS, &cert_class, sizeof(cert_class)}, {CKA_ID, key.id.data(), key.id.size()}});
        if (!certs.empty())
            attribute_bytes(f, session, certs.front(), CKA_VALUE, key.certificate_der);
        CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
        const auto publics = find_objects(
            f, session, {{CKA_CLASS, &public_class, sizeof(public_class)}, {CKA_ID, key.id.data(), key.id.size()}});
        if (!publics.empty())
            attribute_bytes(f, session, publics.front(), CKA_VALUE, key.public_value);
    }
    key_on_token = std::move(key);
    return true;
}

// Holds the module's lock from start to end, because C_SignInit and C_Sign form one operation on
// the session and no other user of the module may come between them.
bool token_key::sign(const unsigned char* digest, std::size_t length, std::vector<unsigned char>& signature,
                     std::string& problem)
{
    std::lock_guard<std::mutex> lock(loaded_module->mutex());
    CK_FUNCTION_LIST* f = loaded_module->functions();
    CK_MECHANISM mechanism{CKM_GOSTR3410, nullptr, 0};
    // Two rounds at most: the first with the session at hand, the second after a lost one. The key
    // handle is read anew in each round, since connect() finds the key again and may get a
    // different handle.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (session == CK_INVALID_HANDLE && !connect(problem))
            return false;
        CK_RV rv = f->C_SignInit(session, &mechanism, key_on_token.handle);
        CK_ULONG size = 0;
        // Asking for the size with a null buffer does not end the signing operation, so the second
        // C_Sign needs no new C_SignInit. The later resize cuts the buffer to the length actually
        // written.
        if (rv == CKR_OK)
            rv = f->C_Sign(session, const_cast<unsigned char*>(digest), length, nullptr, &size);
        if (rv == CKR_OK) {
            signature.resize(size);
            rv = f->C_Sign(session, const_cast<unsigned char*>(digest), length, signature.data(), &size);
            signature.resize(size);
        }
        if (rv == CKR_OK)
            return true;
        // A lost session in the second round is final too. The session is closed even for errors
        // unrelated to removal, so the next signature starts with a fresh connection and not in a
        // half-finished operation.
        if (!token_lost(rv) || attempt > 0) {
            problem = "the token " + quoted(token_name) + " cannot sign (" + rv_text(rv) + ")";
            disconnect();
            return false;
        }
        // The token went away (or its session did): connect afresh once, then sign again.
        BOOST_LOG_TRIVIAL(info) << "Token \"" << token_name << "\": session lost (" << rv_text(rv)
                                << "), connecting again";
        disconnect();
    }
    return false;
}

} // namespace veltrak::pkcs11
