export default function Home() {
  return (
    <main className="flex h-screen items-center justify-center bg-surface font-sans text-neutral-200">
      <h1 className="text-2xl font-semibold tracking-wide">Orvalinde</h1>
    </main>
  );
}
