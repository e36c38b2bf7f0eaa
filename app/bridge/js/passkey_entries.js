,
    passkeyCreate: function (options) {
      return inv('bridge_passkey_create', { options: String(options) }).then(null, function (e) {
        return { success: false, error: 'failed', message: String(e) };
      });
    },
    passkeyGet: function (options) {
      return inv('bridge_passkey_get', { options: String(options) }).then(null, function (e) {
        return { success: false, error: 'failed', message: String(e) };
      });
    }
