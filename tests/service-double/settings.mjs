// Settings of the service double: whether others may watch one's streams
// while lurking, the roaming client-config document per user, and the
// "config" event that echoes each stored document to every page of the same
// user with the origin of the page that stored it.
//   routes:  [method, pattern, handler(ctx) → { status, body }, needsUser]
//   control: clientConfig({ user }) → the stored document (or null)
//            putClientConfig({ user, config, origin }) → stores it as a page would
export function install(ctx) {
  const { world, shape, json, publish } = ctx;
  /** user id → the stored document */
  const configs = world.clientConfig;

  const userOf = (name) => {
    const u = world.users.find((x) => x.username === name || x.id === name);
    if (!u) throw new Error(`unknown user ${name}`);
    return u;
  };

  function store(userId, config, origin) {
    configs[userId] = config;
    publish(`u:${userId}`, 'config', { origin, config: JSON.stringify(config) });
  }

  const routes = [
    ['GET', /^\/api\/users\/me\/client-config$/, ({ userId }) => json(200, configs[userId] ?? {}), true],
    ['PUT', /^\/api\/users\/me\/client-config$/, ({ userId, body, url }) => {
      if (typeof body !== 'object' || body === null || Array.isArray(body)) return json(400, shape.error('the config must be an object'));
      store(userId, body, url.searchParams.get('origin') ?? '');
      return json(204);
    }, true],
    ['PATCH', /^\/api\/users\/me\/lurking$/, ({ userId, body }) => {
      if (typeof body.allowLurking !== 'boolean') return json(400, shape.error('allowLurking must be true or false'));
      world.users.find((u) => u.id === userId).allowLurking = body.allowLurking;
      return json(204);
    }, true],
  ];

  const control = {
    clientConfig({ user = 'alice' } = {}) {
      return { config: configs[userOf(user).id] ?? null };
    },
    putClientConfig({ user = 'alice', config = {}, origin = 'double' } = {}) {
      store(userOf(user).id, config, origin);
      return {};
    },
  };

  return { routes, control };
}
