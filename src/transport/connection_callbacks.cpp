#include "transport/connection_callbacks.hpp"

#include <cstddef>
#include <cstdint>

#include "base/random.hpp"
#include "transport/quic_connection.hpp"

namespace zentra::transport::detail {
namespace {

QuicConnection& of(void* user_data) {
  return *static_cast<QuicConnection*>(user_data);
}

void rand_cb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  base::fill_random({dest, length});
}
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* ud) {
  return of(ud).on_new_connection_id(cid, token, length);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return of(ud).on_remove_connection_id(cid);
}
int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  return of(ud).on_handshake_completed();
}
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  return of(ud).on_handshake_confirmed();
}
int stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                   const std::uint8_t* data, std::size_t length, void* ud, void*) {
  return of(ud).on_stream_data(flags, id, data, length);
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* ud,
             void*) {
  return of(ud).on_acked(id, offset, length);
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  return of(ud).on_stream_open(id);
}
int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
  return of(ud).on_stream_close(id);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
  return of(ud).on_stream_reset(id, code);
}
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return of(ud).on_extend_stream_data(id);
}

}  // namespace

ngtcp2_callbacks connection_callbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stream_data = stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  return cb;
}

ngtcp2_conn* native_of_ref(ngtcp2_crypto_conn_ref* ref) {
  return of(ref->user_data).native();
}

}  // namespace zentra::transport::detail
