// The community server's public widget, fetched with a plain request.
export interface CommunityWidget {
  instant_invite?: string | null;
  presence_count?: number;
}

export async function fetchCommunityWidget(url: string, fetchImpl: typeof fetch = fetch): Promise<CommunityWidget> {
  const response = await fetchImpl(url);
  if (!response.ok) throw new Error(`Failed to fetch Discord widget data: ${response.status}`);
  return (await response.json()) as CommunityWidget;
}

export interface CommunityMetadata {
  launcher?: boolean;
  show_online_numbers?: boolean;
}

// A failed metadata load shows everything; a failed widget hides the box.
export function communityBox(input: {
  metadata: CommunityMetadata | undefined;
  metadataFailed: boolean;
  widget: CommunityWidget | undefined;
  widgetFailed: boolean;
}): { shown: boolean; showOnline: boolean } {
  const allowed = input.metadataFailed || input.metadata?.launcher === true;
  return {
    shown: allowed && !input.widgetFailed,
    showOnline: input.metadataFailed || input.metadata?.show_online_numbers === true,
  };
}
