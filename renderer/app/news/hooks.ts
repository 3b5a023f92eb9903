import { useEffect, useState } from "react";

// A field's value as a query uses it: after `delay` ms without a change, at
// once when the field is emptied.
export function useSearchValue(value: string, delay = 300): string {
  const [applied, setApplied] = useState(value);
  useEffect(() => {
    if (value.trim() === "") {
      setApplied(value);
      return;
    }
    const timer = setTimeout(() => setApplied(value), delay);
    return () => clearTimeout(timer);
  }, [value, delay]);
  return value.trim() === "" ? value : applied;
}

// Whether the window is at least `width` CSS pixels wide.
export function useWideWindow(width: number): boolean {
  const query = `(min-width: ${width}px)`;
  const [wide, setWide] = useState(() => typeof window !== "undefined" && window.matchMedia(query).matches);
  useEffect(() => {
    const media = window.matchMedia(query);
    const update = () => setWide(media.matches);
    update();
    media.addEventListener("change", update);
    return () => media.removeEventListener("change", update);
  }, [query]);
  return wide;
}
