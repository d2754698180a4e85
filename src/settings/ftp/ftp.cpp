/*
 * Declares the ftp section's six global options and turns their current values into an immutable
 * FtpSettings snapshot staged under key. The getters read whichever snapshot a SettingsView shows
 * and fall back to 0 or an empty string when it has none.
 */
#include "settings/ftp/ftp.h"

#include "core/connection/transaction.h"

FtpSection *ftp_section = nullptr;

enum { F_PASSIVE, F_TIMEOUT, F_USER, F_PASSWORD, F_SORTORDER, F_SORTFIELD };

const SettingsKey<FtpSettings> FtpSection::key;

FtpSection::FtpSection() : Section("ftp") {
  require_field(-1, F_PASSIVE, {FIELD_BOOL, FIELD_INT});
  require_field(-1, F_TIMEOUT, {FIELD_INT});
  require_field(-1, F_USER, {FIELD_STRING});
  require_field(-1, F_PASSWORD, {FIELD_STRING});
  // Both sort options accept either a number or one choice from a list; update reads only
  // int_value.
  for (int p : {F_SORTORDER, F_SORTFIELD}) require_field(-1, p, {FIELD_INT, FIELD_STRING_SELECT_ONE});
  // The schema's defaults are in force until a load.
  write_lock();
  update();
  unlock();
}

void FtpSection::update() {
  auto s = std::make_shared<FtpSettings>();
  s->passive = fields[F_PASSIVE].int_value;
  s->timeout = fields[F_TIMEOUT].int_value;
  s->user = fields[F_USER].string_value;
  s->password = fields[F_PASSWORD].string_value;
  s->sortorder = fields[F_SORTORDER].int_value;
  s->sortfield = fields[F_SORTFIELD].int_value;
  // Callers holding the previous snapshot keep it; the new one is only reached through key.
  settings_stage(key, std::shared_ptr<const FtpSettings>(std::move(s)));
}

// A view built with nullptr is tied to no transaction; a null from get means no FtpSettings is
// staged under key yet.
#define FTP_GETTER(type, fn, member, fallback) \
  type FtpSection::fn() {                      \
    SettingsView view(nullptr);                \
    const FtpSettings *s = view.get(key);      \
    return s ? s->member : (fallback);         \
  }
FTP_GETTER(int, passive_get, passive, 0)
FTP_GETTER(int, timeout_get, timeout, 0)
FTP_GETTER(std::string, user_get, user, "")
FTP_GETTER(std::string, password_get, password, "")
FTP_GETTER(int, sortorder_get, sortorder, 0)
FTP_GETTER(int, sortfield_get, sortfield, 0)
