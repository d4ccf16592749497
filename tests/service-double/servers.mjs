// Servers area of the service double. `install(ctx)` gets the shared world and
// helpers (see index.mjs) and answers { routes, calls, control }:
//   routes:  [method, pattern, handler(ctx) → { status, body }, needsUser, scope]
//   calls:   { name: ({ conn, d, reply }) => reply.ok(value) | reply.error(e) | reply.refuse(why, w) }
//   control: { name: (args) => result }, also reachable as POST /__test/<name>
export function install() {
  return { routes: [], calls: {}, control: {} };
}
