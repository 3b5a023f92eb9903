import { useEffect, useRef, useState, type ReactNode } from "react";
import { TitleBar } from "./TitleBar";

export interface BackgroundVisual {
  address: string;
  position: string;
  poster?: string;
  overlay?: string;
}

export const DEFAULT_BACKGROUND: BackgroundVisual = { address: "/splash-bg.webp", position: "76% center" };
export const ERROR_BACKGROUND: BackgroundVisual = { address: "/splash-bg.webp", position: "center center" };

export function isVideo(address: string): boolean {
  return /\.(mp4|webm)([?#].*)?$/i.test(address);
}

function Visual({ visual, fading }: { visual: BackgroundVisual; fading?: boolean }) {
  const style = fading ? "animate-[fade-out_450ms_forwards]" : "";
  return (
    <div className={`absolute inset-0 ${style}`} aria-hidden="true">
      {isVideo(visual.address) ? (
        <video
          className="h-full w-full object-cover"
          style={{ objectPosition: visual.position }}
          src={visual.address}
          poster={visual.poster}
          muted
          loop
          autoPlay
          playsInline
        />
      ) : (
        <div
          className="h-full w-full bg-cover"
          style={{ backgroundImage: `url("${visual.address}")`, backgroundPosition: visual.position }}
        />
      )}
      {visual.overlay && <div className="absolute inset-0" style={{ background: visual.overlay }} />}
    </div>
  );
}

// A full-window frame: the visual, the title bar, and the children in a
// scrollable area above them. A changed visual shows at once while the old
// one fades out above it.
export function PageBackground({
  children,
  background = DEFAULT_BACKGROUND,
  hasBackground = true,
}: {
  children: ReactNode;
  background?: BackgroundVisual;
  hasBackground?: boolean;
}) {
  const [previous, setPrevious] = useState<BackgroundVisual | null>(null);
  const shown = useRef(background);
  useEffect(() => {
    if (shown.current.address === background.address) return;
    setPrevious(shown.current);
    shown.current = background;
    const timer = setTimeout(() => setPrevious(null), 450);
    return () => clearTimeout(timer);
  }, [background]);
  return (
    <div className="relative h-screen w-screen overflow-hidden bg-surface font-sans text-neutral-100">
      {hasBackground && <Visual visual={background} />}
      {hasBackground && previous && <Visual visual={previous} fading />}
      <TitleBar />
      <div className="absolute inset-0 overflow-y-auto">{children}</div>
    </div>
  );
}
