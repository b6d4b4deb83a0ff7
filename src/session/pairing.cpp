#include "session/pairing.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "base/utf8.hpp"

namespace zentra::session {
namespace {

bool id_equals(const Pairing& p, base::ByteView id) {
  return std::ranges::equal(p.id, id);
}

// Which characters a cleaner drops; kept characters count against the limit.
using DropRule = bool (*)(char32_t);

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_invisible_or_control(char32_t c) {
  return is_control(c) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

bool drops_nothing(char32_t) {
  return false;
}

std::string clean(std::string_view text, std::size_t limit, DropRule drop) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < limit) {
    const char32_t c = base::next_code_point(text, pos);
    if (drop(c)) continue;
    base::append_utf8(out, c);
    ++kept;
  }
  return out;
}

}  // namespace

std::optional<PairingKey> find_pairing(const Pairings& pairings, base::ByteView id,
                                       std::string_view viewer_device_id) {
  if (id.size() != kPairingIdSize) return std::nullopt;
  for (const Pairing& p : pairings.items) {
    if (id_equals(p, id) && p.viewer_device_id == viewer_device_id) return p.key.clone();
  }
  return std::nullopt;
}

void touch_pairing(Pairings& pairings, base::ByteView id, std::uint64_t now) {
  if (id.size() != kPairingIdSize) return;
  for (Pairing& p : pairings.items) {
    if (id_equals(p, id)) {
      p.last_used = now;
      return;
    }
  }
}

Pairing add_pairing(Pairings& pairings, std::string_view viewer_device_id, std::string_view label,
                    std::uint64_t now) {
  remove_device_pairings(pairings, viewer_device_id);
  auto& items = pairings.items;
  if (items.size() >= kMaxPairings) {
    // min_element returns the first of equal minima, which is the tie-break.
    auto oldest = std::ranges::min_element(items, {}, &Pairing::last_used);
    items.erase(oldest);
  }
  Pairing fresh;
  base::fill_random(fresh.id);
  base::fill_random(fresh.key.span());
  fresh.viewer_device_id = std::string(viewer_device_id);
  fresh.label = sanitize_label(label, kPairingLabelLimit);
  fresh.created = now;
  fresh.last_used = now;
  items.push_back(fresh.clone());
  return fresh;
}

// Erasing from the vector move-assigns the later records down and destroys the
// tail; both wipe the key they leave behind.
void remove_pairing(Pairings& pairings, base::ByteView id) {
  if (id.size() != kPairingIdSize) return;
  std::erase_if(pairings.items, [&](const Pairing& p) { return id_equals(p, id); });
}

void remove_device_pairings(Pairings& pairings, std::string_view viewer_device_id) {
  std::erase_if(pairings.items,
                [&](const Pairing& p) { return p.viewer_device_id == viewer_device_id; });
}

void prune_pairings(Pairings& pairings, std::span<const std::string> viewer_device_ids) {
  std::erase_if(pairings.items, [&](const Pairing& p) {
    return std::ranges::find(viewer_device_ids, p.viewer_device_id) == viewer_device_ids.end();
  });
}

std::string sanitize_label(std::string_view text, std::size_t limit) {
  return clean(text, limit, is_invisible_or_control);
}

std::string sanitize_display_name(std::string_view text, std::size_t limit) {
  return clean(text, limit, is_control);
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  return clean(text, limit, drops_nothing);
}

}  // namespace zentra::session
