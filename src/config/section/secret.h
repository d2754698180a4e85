// Fields that hold secrets: the configuration keeps them, but pages never
// show their values and searches do not match them.
#pragma once

class Field;

// True for a field the schema marks secret (Field::secret).
bool field_secret(const Field &f);
