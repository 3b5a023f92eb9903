// The route exists (its id and path are fixed); its screen comes later.
export function Unbuilt({ name }: { name: string }) {
  return <main className="min-h-[60vh] font-sans" data-route={name} />;
}
