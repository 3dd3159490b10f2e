// The structs of the eosio updateauth action, as plain data: the stand-in chain and the fixture
// generator each make their ABI from them with @wharfkit/antelope.
export const UPDATEAUTH_ABI_DEF = {
  structs: [
    { name: 'key_weight', base: '', fields: [{ name: 'key', type: 'public_key' }, { name: 'weight', type: 'uint16' }] },
    { name: 'permission_level', base: '', fields: [{ name: 'actor', type: 'name' }, { name: 'permission', type: 'name' }] },
    { name: 'permission_level_weight', base: '', fields: [{ name: 'permission', type: 'permission_level' }, { name: 'weight', type: 'uint16' }] },
    { name: 'wait_weight', base: '', fields: [{ name: 'wait_sec', type: 'uint32' }, { name: 'weight', type: 'uint16' }] },
    { name: 'authority', base: '', fields: [{ name: 'threshold', type: 'uint32' }, { name: 'keys', type: 'key_weight[]' },
      { name: 'accounts', type: 'permission_level_weight[]' }, { name: 'waits', type: 'wait_weight[]' }] },
    { name: 'updateauth', base: '', fields: [{ name: 'account', type: 'name' }, { name: 'permission', type: 'name' },
      { name: 'parent', type: 'name' }, { name: 'auth', type: 'authority' }] },
  ],
};
