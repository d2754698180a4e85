/*
 * Renders the "config" page of the admin interface and applies its changes to live sections.
 * editor_page draws the section chooser and search form, then dispatches: a "dialog" field leads
 * to rule_dialog, an "action" leads to editor_action when the context allows a change, and
 * otherwise section_view lists the options and the rules, optionally filtered by regular
 * expressions. editor_action copies the section into a SectionLoad, makes the change and reads the
 * form there, runs check_staged, and only then moves the result into the section and calls update.
 * Form inputs are named from each field's index in its vector, so drawing and reading must index
 * fields the same way.
 */
#include "admin/editor/editor.h"
#include "base/misc/misc.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/regexp/regexp.h"
#include "config/section/configdoc.h"
#include "config/section/section.h"
#include "http/protocol/protocol.h"

namespace {

// What a page shows for a secret that is set.
constexpr const char *SECRET_SHOWN = "********";

// For a value inside a link's query: URL-encoded, then HTML-escaped.
std::string qs(const std::string &text) {
  // url_encode hands back heap text that this function frees; a null result is treated as an empty
  // value.
  char *e = url_encode(text.c_str(), -1);
  std::string out = html_escaped(e ? e : "");
  free(e);
  return out;
}

// Input names are "F", the field's index and a suffix, e.g. position 3 with "_2" gives "F3_2";
// editor_field_read looks up the same names, so position must be the vector index, not the shown
// row.
std::string fname(int position, const char *suffix = "") { return "F" + std::to_string(position) + suffix; }

// The row number counts only the rows shown, so skipped fields do not break the alternating
// stripes.
const char *parity(int row) { return row % 2 == 0 ? "entryfieldeven" : "entryfieldodd"; }

// Every state-changing form opens here, so each POST carries the session token, escaped because it
// sits inside an attribute.
void form_open(EditorContext *ctx) {
  ctx->out->Addf("<form action=\"config\" method=\"POST\"><input type=\"hidden\" name=\"token\" value=\"%s\">\n",
                 html_escaped(ctx->token).c_str());
}

// Only the value is escaped; every caller passes a fixed literal as the name.
void hidden(Filebuf *out, const char *name, const std::string &value) {
  out->Addf("<input type=\"hidden\" name=\"%s\" value=\"%s\">", name, html_escaped(value).c_str());
}

// Writes nothing for an empty list, so callers can always pass their messages, even {}.
void messages_show(Filebuf *out, const Messages &messages) {
  if (messages.empty()) return;
  out->Add("<tr><td colspan=\"2\"><font color=\"red\"><ul>");
  for (const std::string &m : messages) out->Addf("<li>%s</li>", html_escaped(m).c_str());
  out->Add("</ul></font></td></tr>\n");
}

// One table row for the field: an "_active" checkbox first when the field is optional, then inputs
// chosen by type; "%%" in the format prints a literal percent sign.
void dialog_row(Filebuf *out, const Field &f, int position, int row) {
  if (!f.enabled) return;
  out->Addf("<tr class=\"%s\"><td width=\"20%%\" title=\"%s\" valign=\"top\" align=\"left\">%s</td><td>", parity(row),
            html_escaped(f.desc).c_str(), html_escaped(f.comment).c_str());
  std::string n = fname(position);
  if (f.optional)
    out->Addf("<input type=\"checkbox\" name=\"%s\"%s> active &nbsp;&nbsp;&nbsp;", fname(position, "_active").c_str(),
              f.active ? " checked" : "");
  switch (f.type) {
    case FIELD_BOOL: {
      // Any text other than "true", the empty text included, shows No as checked.
      bool yes = f.string_value == "true";
      out->Addf("Yes: <input type=\"radio\" name=\"%s\" value=\"true\"%s> No: <input type=\"radio\" name=\"%s\" "
                "value=\"false\"%s>",
                n.c_str(), yes ? " checked" : "", n.c_str(), yes ? "" : " checked");
      break;
    }
    case FIELD_STRING_SELECT_ONE:
      for (const StringSelect &c : f.options)
        out->Addf("<span title=\"%s\">%s</span> <input type=\"radio\" name=\"%s\" value=\"%s\"%s> ", html_escaped(c.desc).c_str(),
                  html_escaped(c.comment).c_str(), n.c_str(), html_escaped(c.name).c_str(), c.selected ? " checked" : "");
      break;
    // Each choice is its own checkbox named after the field and the choice, e.g. "F4_" plus the
    // choice name; editor_field_read joins those that come back "on".
    case FIELD_STRING_SELECT_MANY:
      out->Add("<table class=\"checklist\">");
      for (const StringSelect &c : f.options)
        out->Addf("<tr><td title=\"%s\">%s</td><td><input type=\"checkbox\" name=\"%s\"%s></td></tr>",
                  html_escaped(c.desc).c_str(), html_escaped(c.comment).c_str(), html_escaped(n + "_" + c.name).c_str(),
                  c.selected ? " checked" : "");
      out->Add("</table>");
      break;
    // The first list marks the option at int_value, the second the option at int_value2 from
    // options_pristine; both submit option names, which editor_field_read joins with a comma.
    case FIELD_STRING_RANGE: {
      out->Addf("<select name=\"%s\">", n.c_str());
      for (size_t i = 0; i < f.options.size(); i++)
        out->Addf("<option value=\"%s\"%s>%s</option>", html_escaped(f.options[i].name).c_str(),
                  static_cast<int>(i) == f.int_value ? " selected" : "", html_escaped(f.options[i].comment).c_str());
      out->Addf("</select>&nbsp;to <select name=\"%s\">", fname(position, "_2").c_str());
      for (size_t i = 0; i < f.options_pristine.size(); i++)
        out->Addf("<option value=\"%s\"%s>%s</option>", html_escaped(f.options_pristine[i].name).c_str(),
                  static_cast<int>(i) == f.int_value2 ? " selected" : "", html_escaped(f.options_pristine[i].comment).c_str());
      out->Add("</select>");
      break;
    }
    case FIELD_INT_RANGE:
      out->Addf("<input type=\"text\" name=\"%s\" value=\"%d\" size=\"%d\"> to <input type=\"text\" name=\"%s\" "
                "value=\"%d\" size=\"%d\">",
                n.c_str(), f.int_value, f.input_size, fname(position, "_2").c_str(), f.int_value2, f.input_size);
      break;
    case FIELD_MULTILINE_STRING:
      out->Addf("<textarea name=\"%s\" cols=\"80\" rows=\"8\" wrap=\"virtual\">%s</textarea>", n.c_str(),
                html_escaped(f.string_value).c_str());
      break;
    default:
      // Secret fields are drawn as password boxes; all other types not listed above become a plain
      // text box.
      if (f.secret) {
        // Never sent back: an empty field keeps the value, the box clears it.
        out->Addf("<input type=\"password\" name=\"%s\" value=\"\" size=\"%d\" autocomplete=\"new-password\" "
                  "placeholder=\"%s\"> clear <input type=\"checkbox\" name=\"%s\">",
                  n.c_str(), f.input_size, f.string_value.empty() ? "" : "(unchanged)", fname(position, "_clear").c_str());
        break;
      }
      out->Addf("<input type=\"text\" name=\"%s\" value=\"%s\" size=\"%d\">", n.c_str(), html_escaped(f.string_value).c_str(),
                f.input_size);
  }
  out->Add("</td></tr>\n");
}

// Names use the vector index i while stripes use the count of enabled rows: fields 0 and 2 enabled
// with 1 disabled give inputs F0 and F2 in rows 0 and 1.
void dialog_rows(Filebuf *out, const FieldVector &fields) {
  int row = 0;
  for (size_t i = 0; i < fields.size(); i++) {
    if (!fields[i].enabled) continue;
    dialog_row(out, fields[i], static_cast<int>(i), row++);
  }
}

// A state-changing link: a small POST form with the token.
void action_button(EditorContext *ctx, const Section &s, const Item &item, const char *action, const char *label,
                   const char *direction = nullptr) {
  // Each button is a separate form, so one submit sends exactly one action with the rule's id,
  // which editor_action then looks up in its snapshot.
  Filebuf *out = ctx->out;
  out->Add("<td>");
  form_open(ctx);
  hidden(out, "section", s.name);
  hidden(out, "subsection", item.subsection);
  hidden(out, "action", action);
  hidden(out, "id", std::to_string(item.id));
  if (direction) hidden(out, "direction", direction);
  out->Addf("<input type=\"submit\" value=\"%s\"></form></td>", label);
}

void item_display(EditorContext *ctx, const Section &s, const Item &item) {
  Filebuf *out = ctx->out;
  out->Add("<table class=\"entrydialog\">\n<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n");
  int row = 0;
  for (const Field &f : item.fields) {
    if (!f.enabled) continue;
    // An optional field is listed only when active, any other field only when it has a value;
    // secrets show SECRET_SHOWN instead of their text.
    if (f.optional ? !f.active : f.string_value.empty()) continue;
    std::string value = f.secret ? std::string(SECRET_SHOWN) : html_escaped(f.string_value);
    // Newlines become "<br>" after escaping so the tag survives; p steps by 4, the length of
    // "<br>", so the search resumes after the inserted tag: "a\nb" gives "a<br>b".
    for (size_t p = 0; (p = value.find('\n', p)) != std::string::npos; p += 4) value.replace(p, 1, "<br>");
    out->Addf("<tr class=\"%s\"><td width=\"20%%\">%s</td><td>%s</td></tr>\n", parity(row++), html_escaped(f.comment).c_str(),
              value.c_str());
  }
  out->Add("<tr class=\"entrydialogfoot\"><td colspan=\"2\"><table><tr>");
  // Editing starts with a GET, since opening the dialog changes nothing; qs encodes the values,
  // and "&amp;" separates parameters inside HTML.
  out->Addf("<td><a href=\"config?section=%s&amp;subsection=%s&amp;dialog=show&amp;id=%d\">Edit</a></td>",
            qs(s.name).c_str(), qs(item.subsection).c_str(), item.id);
  action_button(ctx, s, item, "delete", "Delete");
  action_button(ctx, s, item, "clone", "Clone");
  action_button(ctx, s, item, "shift", "Up", "up");
  action_button(ctx, s, item, "shift", "Down", "down");
  action_button(ctx, s, item, "shift", "Top", "top");
  action_button(ctx, s, item, "shift", "Bottom", "bottom");
  out->Add("</tr></table></td></tr>\n</table>\n");
}

// Draws one section: the options form unless a search is active, then each enabled subsection's
// header and the rules that match the search patterns.
void section_view(EditorContext *ctx, Section *s, const Messages &messages) {
  Filebuf *out = ctx->out;
  const CGIMap &form = *ctx->form;
  const std::string &matchname = form.get("matchname"), &matchvalue = form.get("matchvalue");
  bool search = !matchname.empty() || !matchvalue.empty();
  // The read lock is held for the whole page so fields and rules cannot change while drawn; this
  // function has no early return, so unlock is always reached.
  s->read_lock();
  out->Addf("<table class=\"sectiondesc\"><tr><td><b>%s section</b></td></tr><tr><td>%s</td></tr></table>\n",
            html_escaped(s->name).c_str(), html_escaped(s->desc).c_str());
  if (!s->fields.empty() && !search) {
    form_open(ctx);
    hidden(out, "section", s->name);
    hidden(out, "action", "global");
    out->Add("<table class=\"entryeditdialog\">\n<tr class=\"dialoghead\"><td>Option</td><td>Value</td></tr>\n");
    messages_show(out, messages);
    dialog_rows(out, s->fields);
    out->Add("<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n");
  }
  // Only non-empty patterns are compiled, case-insensitively; an empty one reaches Item::match as
  // null.
  REGEX *name_re = matchname.empty() ? nullptr : reg_compile(matchname.c_str(), REG_ICASE_FLAG);
  REGEX *value_re = matchvalue.empty() ? nullptr : reg_compile(matchvalue.c_str(), REG_ICASE_FLAG);
  for (const Subsection &sub : s->subsections) {
    if (!sub.enabled) continue;
    // The title joins comment and description; the label falls back to the name when there is no
    // comment. The Add link carries no id, so rule_dialog offers the subsection's own fields.
    out->Addf("<table class=\"subsectionheader\"><tr><td title=\"%s\">%s</td><td><a "
              "href=\"config?section=%s&amp;subsection=%s&amp;dialog=show\">Add</a></td></tr></table>\n",
              html_escaped(sub.comment + ": " + sub.desc).c_str(), html_escaped(sub.comment.empty() ? sub.name : sub.comment).c_str(),
              qs(s->name).c_str(), qs(sub.name).c_str());
    for (const Item &item : sub.items)
      if (item.match(name_re, value_re)) item_display(ctx, *s, item);
  }
  if (name_re) reg_free(name_re);
  if (value_re) reg_free(value_re);
  s->unlock();
}

// With an id the dialog shows that rule's fields and posts "edit"; without one it shows the
// subsection's fields and posts "add". The read lock is taken by hand, so each early return
// unlocks first.
void rule_dialog(EditorContext *ctx, Section *s, const Messages &messages) {
  Filebuf *out = ctx->out;
  const CGIMap &form = *ctx->form;
  s->read_lock();
  const std::string &idtext = form.get("id");
  const Item *item = nullptr;
  if (!idtext.empty()) {
    // atoi turns text that is not a number into 0; item_get then decides whether such a rule
    // exists.
    item = s->item_get(atoi(idtext.c_str()));
    if (!item) {
      putlog(L_ERROR | L_REQUEST, "interface: Bad Request");
      out->Add("<p>Entry ID doesn't exist</p>\n");
      s->unlock();
      return;
    }
  }
  // When editing, the subsection comes from the rule itself, not from the form.
  Subsection *sub = s->subsection_get(item ? item->subsection : form.get("subsection"));
  if (!sub || !sub->enabled) {
    out->Addf("<p>No subsection %s in section %s</p>\n", html_escaped(form.get("subsection")).c_str(), html_escaped(s->name).c_str());
    s->unlock();
    return;
  }
  // After failed checks only the messages are shown, without a form to submit again.
  if (messages.empty()) {
    form_open(ctx);
    hidden(out, "section", s->name);
    hidden(out, "subsection", sub->name);
    hidden(out, "action", item ? "edit" : "add");
    if (item) hidden(out, "id", std::to_string(item->id));
    out->Add("<table class=\"entryeditdialog\">\n<tr class=\"dialoghead\"><td>Option</td><td>Value</td></tr>\n");
    dialog_rows(out, item ? item->fields : sub->fields);
    out->Add("<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n");
  } else {
    out->Add("<table class=\"entryeditdialog\">\n<tr class=\"dialoghead\"><td>Option</td><td>Value</td></tr>\n");
    messages_show(out, messages);
    out->Add("</table>\n");
  }
  s->unlock();
}

// Gives the item at it a new id: links to its old place stop working.
void renumber(std::vector<Item>::iterator it) {
  // Item's copy constructor does not keep the id (editor_snapshot has to restore it), so copying
  // and moving back gives the rule a fresh id.
  Item copy(*it);
  *it = std::move(copy);
}

}  // namespace

namespace {

// A value text from the form that the field may not store: it is taken
// (so that the message quotes it) and refused.
void refuse_unstorable(Field *f, const std::string &text) {
  // The refused text is stored before the throw so that the resulting FieldError quotes what was
  // submitted.
  if (f->text_storable(text)) return;
  f->string_value = text;
  throw ControlBytes();
}

}  // namespace

// A disabled field is left as it is; an unchecked optional field only becomes inactive and keeps
// its old value. Text is checked for storable bytes before it is stored, and parse_value may then
// throw ConfigError.
void editor_field_read(Field *f, const CGIMap &form, int i) {
  if (!f->enabled) return;
  if (f->optional) {
    f->active = form.get(fname(i, "_active")) == "on";
    if (!f->active) return;
  }
  const std::string &v = form.get(fname(i));
  refuse_unstorable(f, v);
  switch (f->type) {
    case FIELD_BOOL:
      // Any submitted text other than "true" stores "false".
      f->string_value = v == "true" ? "true" : "false";
      break;
    case FIELD_STRING_SELECT_MANY: {
      std::string names;
      for (const StringSelect &c : f->options)
        if (form.get(fname(i, "_") + c.name) == "on") names += (names.empty() ? "" : ",") + c.name;
      f->string_value = names;
      break;
    }
    case FIELD_STRING_RANGE:
    case FIELD_INT_RANGE:
      refuse_unstorable(f, form.get(fname(i, "_2")));
      // Both halves are checked first, then stored comma-joined, e.g. "10,20", before parse_value
      // reads them.
      f->string_value = v + "," + form.get(fname(i, "_2"));
      break;
    default:
      // An empty secret box keeps the stored value unless its clear box came back "on".
      if (f->secret && v.empty()) {
        if (form.get(fname(i, "_clear")) == "on") f->string_value.clear();
        break;
      }
      f->string_value = v;
  }
  f->parse_value();
}

// Reading goes on after a failed field so every flaw is reported in one pass; a failed field may
// keep the refused text, which editor_action only allows in its snapshot.
std::vector<FieldError> editor_fields_read(FieldVector *fields, const CGIMap &form) {
  std::vector<FieldError> flaws;
  for (size_t i = 0; i < fields->size(); i++) {
    Field &f = (*fields)[i];
    try {
      editor_field_read(&f, form, static_cast<int>(i));
    } catch (const ControlBytes &) {
      flaws.push_back(FieldError::of(f, "must be " + f.nature() + " without control characters"));
    } catch (const ConfigError &) {
      flaws.push_back(FieldError::of(f, "must be " + f.nature()));
    }
  }
  return flaws;
}

namespace {

// A section's options and rules as an editor change would leave them,
// built apart from the running section so that it is checked whole
// before anything of it is applied. Rules keep their ids.
SectionLoad editor_snapshot(const Section &s) {
  // Items are pushed in subsection order, so next.items[i] belongs to s.subsections[i];
  // editor_action depends on that when it indexes and when it applies.
  SectionLoad next;
  next.fields = s.fields;
  for (const Subsection &sub : s.subsections) {
    std::vector<Item> items;
    items.reserve(sub.items.size());
    for (const Item &item : sub.items) {
      items.push_back(item);
      // The copy got a new id, so the id and line are set back and find_rule can locate the rule
      // by the id the form sent.
      items.back().id = item.id;
      items.back().line = item.line;
    }
    next.items.push_back(std::move(items));
  }
  return next;
}

// The text of the rule's "comment" field, used to name the rule in messages; empty when there is
// none.
std::string comment_of(const FieldVector &fields) {
  for (const Field &f : fields)
    if (f.name == "comment") return f.string_value;
  return "";
}

// Places the flaws of one rule (position from 1) or of the options
// (position 0) as a load names them.
Messages describe(const Section &s, std::vector<FieldError> flaws, const std::string &subsection, int position,
                  const FieldVector *rule) {
  // With position 0 only the section is set and rule is never read, so null is allowed for the
  // options.
  Messages messages;
  for (FieldError &flaw : flaws) {
    flaw.section = s.name;
    if (position > 0) {
      flaw.element = subsection;
      flaw.rule = position;
      flaw.rule_comment = comment_of(*rule);
    }
    messages.push_back(flaw.describe());
  }
  return messages;
}

// The rule with that id in the snapshot: its subsection's index and its
// position; false when there is none.
bool find_rule(SectionLoad &next, int id, size_t *sub, size_t *at) {
  // Searches every subsection in order and takes the first rule carrying that id.
  for (size_t i = 0; i < next.items.size(); i++)
    for (size_t j = 0; j < next.items[i].size(); j++)
      if (next.items[i][j].id == id) {
        *sub = i;
        *at = j;
        return true;
      }
  return false;
}

}  // namespace

Messages editor_action(Section *s, const CGIMap &form) {
  Messages messages;
  const std::string &action = form.get("action");
  // No action: nothing is locked or changed.
  if (action.empty()) return messages;
  // The document before the section, as loads and saves take them.
  DocumentLock document;
  {
    // The write lock lasts to the end of the block; each early return below releases it through
    // the lock's destructor.
    SectionLock lock(s, LockMode::Write);
    Subsection *sub = s->subsection_get(form.get("subsection"));
    // An action on a disabled subsection is dropped without a message.
    if (sub && !sub->enabled) return messages;
    SectionLoad next = editor_snapshot(*s);
    const std::string &idtext = form.get("id");
    // Without an id any action other than "add", e.g. "global", edits the section's own options.
    if (idtext.empty() && action != "add") {
      messages = describe(*s, editor_fields_read(&next.fields, form), "", 0, nullptr);
    } else if (action == "add") {
      if (!sub) return {"No such subsection"};
      // Pointer subtraction gives the subsection's index, which matches the snapshot because it
      // was built in the same order.
      std::vector<Item> &items = next.items[sub - s->subsections.data()];
      Item item(*sub);
      // The new rule is numbered after the existing ones: with 3 rules its messages name rule 4.
      messages = describe(*s, editor_fields_read(&item.fields, form), sub->name, static_cast<int>(items.size()) + 1,
                          &item.fields);
      // The rule is added even when reading failed; the messages then return before anything is
      // applied.
      items.push_back(std::move(item));
    } else {
      size_t si = 0, at = 0;
      // An id that atoi cannot read becomes 0; without a rule carrying it nothing changes.
      if (!find_rule(next, atoi(idtext.c_str()), &si, &at)) return {"Entry ID doesn't exist"};
      std::vector<Item> &items = next.items[si];
      auto it = items.begin() + static_cast<long>(at);
      if (action == "delete") {
        items.erase(it);
      } else if (action == "edit") {
        messages = describe(*s, editor_fields_read(&it->fields, form), it->subsection, static_cast<int>(at) + 1,
                            &it->fields);
      } else if (action == "clone") {
        // The copy goes in before the original and keeps its place; the original moves one down
        // and keeps its id.
        Item copy(*it);
        items.insert(it, std::move(copy));
      } else if (action == "shift") {
        const std::string &d = form.get("direction");
        // Each move renumbers only the rule that moved, at its new place; a move past either end
        // does nothing. For [A,B,C], "top" on B rotates to [B,A,C] and renumbers B.
        if (d == "up" && it != items.begin()) {
          std::iter_swap(it, it - 1);
          renumber(it - 1);
        } else if (d == "down" && it + 1 != items.end()) {
          std::iter_swap(it, it + 1);
          renumber(it + 1);
        } else if (d == "top" && it != items.begin()) {
          std::rotate(items.begin(), it, it + 1);
          renumber(items.begin());
        } else if (d == "bottom" && it + 1 != items.end()) {
          std::rotate(it, it + 1, items.end());
          renumber(items.end() - 1);
        }
      } else {
        // An unknown action changes nothing.
        return messages;
      }
    }
    // What a load would refuse, the editor refuses too, with the same words:
    // a pattern that does not compile never goes live.
    std::vector<FieldError> flaws;
    try {
      // The whole-section check runs only when every field read cleanly; it can list flaws or
      // throw for the section as a whole.
      if (messages.empty()) s->check_staged(next, &flaws);
    } catch (const ConfigError &) {
      messages.push_back("section " + s->name + ": the options do not fit together");
    }
    for (const FieldError &flaw : flaws) messages.push_back(flaw.describe());
    // Any message means the snapshot is dropped and the running section stays as it was.
    if (!messages.empty()) return messages;
    s->fields = std::move(next.fields);
    // Applied only after every check passed; the loop stops at the shorter of the two lists.
    for (size_t i = 0; i < s->subsections.size() && i < next.items.size(); i++)
      s->subsections[i].items = std::move(next.items[i]);
    s->update();
    // Records when the live document was last changed.
    documentsynctime = time(nullptr);
  }
  // Runs after the section lock is released but while DocumentLock is still held.
  s->refresh();
  return messages;
}

// Draws the chooser and the search form, then the section's dialog, action result or listing.
void editor_page(EditorContext *ctx) {
  Filebuf *out = ctx->out;
  const CGIMap &form = *ctx->form;
  const std::string &name = form.get("section");
  // Choosing and searching change nothing: plain GET forms.
  out->Add("<table class=\"bigdialog\"><tr class=\"dialoghead\"><td>Select a Section to Configure</td></tr>\n"
           "<tr><td><form action=\"config\" method=\"GET\"><select name=\"section\">"
           "<option value=\"\">Select a section</option>");
  for (const auto &entry : Section::map)
    out->Addf("<option value=\"%s\"%s>%s</option>", html_escaped(entry.first).c_str(), entry.first == name ? " selected" : "",
              html_escaped(entry.second->comment.empty() ? entry.first : entry.second->comment).c_str());
  out->Add("</select> <input type=\"submit\" value=\"Submit\"></form></td></tr></table>\n");
  out->Add("<table class=\"bigdialog\"><tr class=\"dialoghead\"><td>Search entries</td></tr>\n"
           "<tr><td><form action=\"config\" method=\"GET\">");
  // The search keeps the current section, so a search narrows that section; with none chosen it
  // covers every section.
  hidden(out, "section", name);
  out->Addf("Option: <input type=\"text\" name=\"matchname\" size=\"20\" value=\"%s\"> "
            "Value: <input type=\"text\" name=\"matchvalue\" size=\"20\" value=\"%s\"> "
            "<input type=\"submit\" value=\"Search\"></form></td></tr></table>\n",
            html_escaped(form.get("matchname")).c_str(), html_escaped(form.get("matchvalue")).c_str());

  Section *s = nullptr;
  if (!name.empty()) {
    auto it = Section::map.find(name);
    if (it == Section::map.end()) {
      out->Addf("<p>No section %s</p>\n", html_escaped(name).c_str());
      return;
    }
    s = it->second;
  }
  // A dialog request wins over an action in the same form.
  if (s && !form.get("dialog").empty()) {
    rule_dialog(ctx, s, {});
  } else if (s) {
    Messages messages;
    if (!form.get("action").empty()) {
      // Without permission the action is skipped with a notice, and the section is still shown.
      if (ctx->change_allowed)
        messages = editor_action(s, form);
      else
        out->Add("<p><span class=\"alert\">Nothing changed: a change needs a form of this page.</span></p>\n");
    }
    // Flaws of a rule come back in the rule dialog; flaws of the options appear above the
    // section's options form.
    if (messages.empty())
      section_view(ctx, s, {});
    else if (!form.get("subsection").empty())
      rule_dialog(ctx, s, messages);
    else
      section_view(ctx, s, messages);
  } else if (!form.get("matchname").empty() || !form.get("matchvalue").empty()) {
    // A search with no section lists the matches of every section, each drawn under its own read
    // lock.
    for (const auto &entry : Section::map) section_view(ctx, entry.second, {});
  }
}
