import { useProductState } from "../agent/queries";
import type { ProductDetail, ProductStatus, ProductSummary } from "../agent/types";
import { ProductActionButton } from "../download-button/ProductActionButton";

const SHOWN = new Set<ProductStatus>(["installing_dependencies", "updating", "canceling", "repairing", "paused"]);

// The selected product's button in a corner while it is busy.
export function FloatingDownloadProgress({
  detail,
  products,
}: {
  detail?: ProductDetail | null;
  products?: ProductSummary[];
}) {
  const { state } = useProductState(detail?.product?.id);
  const status = state?.state ?? detail?.status;
  if (!detail || !status || !SHOWN.has(status)) return null;
  return (
    <div className="fixed bottom-6 left-6 z-40" data-testid="floating-progress">
      <ProductActionButton
        detail={detail}
        products={products}
        selectedId={detail.product.id}
        size="small"
        profile="orvalinde"
      />
    </div>
  );
}
