#include "settings/ftp/ftp.h"

FtpSection *ftp_section = nullptr;

enum { F_PASSIVE, F_TIMEOUT, F_USER, F_PASSWORD, F_SORTORDER, F_SORTFIELD };

FtpSection::FtpSection() : Section("ftp") {
  require_field(-1, F_PASSIVE, {FIELD_BOOL, FIELD_INT});
  require_field(-1, F_TIMEOUT, {FIELD_INT});
  require_field(-1, F_USER, {FIELD_STRING});
  require_field(-1, F_PASSWORD, {FIELD_STRING});
  for (int p : {F_SORTORDER, F_SORTFIELD}) require_field(-1, p, {FIELD_INT, FIELD_STRING_SELECT_ONE});
}

// Options are read under the lock: a load replaces the fields as a whole.
int FtpSection::passive_get() {
  read_lock();
  int v = fields[F_PASSIVE].int_value;
  unlock();
  return v;
}

int FtpSection::timeout_get() {
  read_lock();
  int v = fields[F_TIMEOUT].int_value;
  unlock();
  return v;
}

std::string FtpSection::user_get() {
  read_lock();
  std::string v = fields[F_USER].string_value;
  unlock();
  return v;
}

std::string FtpSection::password_get() {
  read_lock();
  std::string v = fields[F_PASSWORD].string_value;
  unlock();
  return v;
}

int FtpSection::sortorder_get() {
  read_lock();
  int v = fields[F_SORTORDER].int_value;
  unlock();
  return v;
}

int FtpSection::sortfield_get() {
  read_lock();
  int v = fields[F_SORTFIELD].int_value;
  unlock();
  return v;
}
