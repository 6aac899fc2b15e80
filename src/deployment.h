#pragma once
// Values fixed when the program is built; never read from the environment.

namespace kalvora::deployment {
extern const char* const SERVICE_URL;       // HTTPS origin of the service, no trailing slash
extern const char* const SITE_URL;          // product web site
extern const char* const APP_ID;            // application identifier, also the secret-store service name
extern const char* const UPDATE_PUBKEY;     // minisign public key file, base64
extern const char* const CODE_HOST_ORIGIN;  // code-hosting site the page may connect to
extern const char* const VERSION;           // the program's version (the project's)
// How a copy that cannot replace itself takes a newer version; empty where
// the self-update may replace the AppImage.
extern const char* const UPDATED_BY;
}  // namespace kalvora::deployment
